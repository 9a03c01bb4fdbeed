/*
 * Collects the times of a request's steps and, at the agent's first event, turns them into one
 * JSON text that is appended to a file and handed to a callback. The Mark and Set methods store
 * into one object under its mutex. EmitFirstProviderEvent closes the trace: payloadLocked
 * subtracts pairs of stored times, so a step must be marked before that call to count. File
 * appends of all traces share a second mutex, which also covers rotation and its size limit.
 */
#include "internal/desktopwire/latency_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::desktopwire {
namespace {

constexpr const char* kTraceFileName = "kavrino-latency-trace.jsonl";

// Serialises appends of concurrent requests so their lines never interleave.
std::mutex gTraceFileMu;

// The epoch value, which the time fields start with, stands for a step that was not marked, so a
// mark of exactly that time would count as missing.
bool isSet(WallTime t) { return t != WallTime{}; }

int64_t wholeMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();  // cuts toward zero
}

void setFirst(WallTime& field, WallTime t) {
  if (!isSet(field)) field = t;
}

size_t gRotateAbove = kLatencyTraceRotateAbove;  // guarded by gTraceFileMu

// Moves the full file to "<path>.old" and opens a fresh one; -1 when that failed. A
// failed rotation is logged and the line is dropped rather than growing the file further.
int rotateTraceFile(const std::string& path) {
  std::string old = path + ".old";
  // The first rotation finds no ".old" file, so ENOENT is not a failure; any other error stops
  // before the rename and leaves the full file where it is.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    KLOG("[LATENCY] failed to remove old trace file {}: {}", base::goQuote(old), std::strerror(errno));
    return -1;
  }
  if (::rename(path.c_str(), old.c_str()) != 0) {
    KLOG("[LATENCY] failed to rotate trace file {}: {}", base::goQuote(path), std::strerror(errno));
    return -1;
  }
  // The rename has just freed the path, so O_EXCL normally creates a new file. EEXIST means
  // something outside this process's mutex made one in between, and the line is then appended to
  // that file. O_NOFOLLOW makes both opens fail on a symbolic link at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    KLOG("[LATENCY] failed to open trace file {}: {}", base::goQuote(path), std::strerror(errno));
    return -1;
  }
  ::fchmod(fd, 0600);
  return fd;
}

void appendTraceLine(const std::string& payload) {
  if (payload.empty()) return;
  std::lock_guard lock(gTraceFileMu);
  std::string path = latencyTraceFilePath();
  std::string dir = base::dirName(path);
  if (auto s = base::makeDirs(dir, 0700); !s) {
    KLOG("[LATENCY] failed to create trace directory for {}: {}", base::goQuote(path), s.error().text());
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    KLOG("[LATENCY] failed to open trace file {}: {}", base::goQuote(path), std::strerror(errno));
    return;
  }
  std::string line = payload + "\n";
  if (struct stat st {}; ::fstat(fd, &st) == 0) {
    // Traces carry prompt timings of this user only; an older build's file may be 0644.
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    // At a limit of 1000, a 700-byte file takes a 300-byte line and is then exactly full, while a
    // 301-byte line rotates it first. An empty file is not rotated, so a line longer than the
    // limit is still written.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + line.size() > gRotateAbove) {
      ::close(fd);
      fd = rotateTraceFile(path);
      if (fd < 0) return;
    }
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) {
    KLOG("[LATENCY] failed to write trace file {}: {}", base::goQuote(path), std::strerror(errno));
  } else if (static_cast<size_t>(n) != line.size()) {
    KLOG("[LATENCY] failed to write trace file {}: short write", base::goQuote(path));
  }
  ::close(fd);
}

}  // namespace

void setLatencyTraceRotateAboveForTesting(size_t bytes) {
  std::lock_guard lock(gTraceFileMu);
  gRotateAbove = bytes == 0 ? kLatencyTraceRotateAbove : bytes;
}

std::string latencyTraceFilePath() {
  std::string dir = base::env::trimmed("KAVRINO_USERDATA");
  if (dir.empty()) return kTraceFileName;
  return base::joinPath(dir, kTraceFileName);
}

LatencyTracePtr newRequestLatencyTrace(WallTime readAt, requestLatencyTrace::EmitFn emit, const InferenceRequest& req) {
  auto t = std::make_shared<requestLatencyTrace>();
  t->enabled = true;
  t->sessionID = req.SessionID;
  t->provider = req.Provider;
  t->wsReceivedAt = readAt;
  t->emitFn = std::move(emit);
  // Zero or a negative number counts as no time given: clientSentAt stays unset and
  // "client_to_ws_ms" is left out of the payload.
  if (req.ClientSentAtMS > 0) t->clientSentAt = WallTime(std::chrono::milliseconds(req.ClientSentAtMS));
  return t;
}

void requestLatencyTrace::MarkRequestParsed(WallTime t) {
  ifEnabled([&] { requestParsedAt = t; });
}
void requestLatencyTrace::MarkSessionReady(WallTime t) {
  ifEnabled([&] { sessionReadyAt = t; });
}
void requestLatencyTrace::MarkProviderStart(WallTime t) {
  ifEnabled([&] { setFirst(providerStartAt, t); });
}
void requestLatencyTrace::MarkProcessStart(WallTime t) {
  ifEnabled([&] { setFirst(processStartAt, t); });
}
void requestLatencyTrace::MarkStdinWriteStart(WallTime t) {
  ifEnabled([&] { setFirst(stdinWriteStartAt, t); });
}
void requestLatencyTrace::MarkStdinWritten(WallTime t) {
  ifEnabled([&] { setFirst(stdinWrittenAt, t); });
}
void requestLatencyTrace::MarkClaudeInputAck(WallTime t) {
  ifEnabled([&] { setFirst(claudeInputAckAt, t); });
}

void requestLatencyTrace::MarkClaudeFirstStdoutLine(WallTime t, const std::string& eventType,
                                                    const std::string& subtype, const std::string& name) {
  ifEnabled([&] {
    // The time decides for all four fields, so a later line cannot mix its type or name into the
    // first line's record.
    if (isSet(firstStdoutLineAt)) return;
    firstStdoutLineAt = t;
    firstStdoutEventType = eventType;
    firstStdoutSubtype = subtype;
    firstStdoutName = name;
  });
}

void requestLatencyTrace::SetBuildMCPConfigDuration(std::chrono::nanoseconds d) {
  ifEnabled([&] { buildMCPConfigMs = wholeMs(d); });
}
void requestLatencyTrace::SetBuildSystemPromptDuration(std::chrono::nanoseconds d) {
  ifEnabled([&] { buildSystemPromptMs = wholeMs(d); });
}
void requestLatencyTrace::SetFindBinaryDuration(std::chrono::nanoseconds d) {
  ifEnabled([&] { findBinaryMs = wholeMs(d); });
}
void requestLatencyTrace::SetBuildAgentsDuration(std::chrono::nanoseconds d) {
  ifEnabled([&] { buildAgentsMs = wholeMs(d); });
}

WallTime requestLatencyTrace::receivedAt() {
  std::lock_guard lock(mu);
  return wsReceivedAt;
}

std::string requestLatencyTrace::payloadLocked() const {
  base::Json p = base::Json::object();
  p["session_id"] = sessionID;
  p["provider"] = provider;
  p["phase"] = phase;
  p["timestamp_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(firstProviderEventAt.time_since_epoch()).count();
  // A duration is reported only when both ends are known and in order: a desktop clock
  // ahead of ours must not show up as a negative delay.
  auto span = [&p](const char* key, WallTime from, WallTime to) {
    // Equal ends give 0, which is reported. A request sent at 1100 by the desktop's clock and read
    // at 1000 by ours gets no "client_to_ws_ms" at all.
    if (!isSet(from) || !isSet(to) || to < from) return;
    p[key] = wholeMs(to - from);
  };
  span("client_to_ws_ms", clientSentAt, wsReceivedAt);
  span("ws_to_prepare_done_ms", wsReceivedAt, sessionReadyAt);
  // This span ends at providerStartAt, not processStartAt, so a turn that marks no process start
  // can still report it.
  span("prepare_to_process_start_ms", sessionReadyAt, providerStartAt);
  span("stdin_write_ms", stdinWriteStartAt, stdinWrittenAt);
  span("process_start_to_stdin_write_ms", processStartAt, stdinWrittenAt);
  span("process_start_to_first_stdout_ms", processStartAt, firstStdoutLineAt);
  span("stdin_write_to_first_stdout_ms", stdinWrittenAt, firstStdoutLineAt);
  span("first_stdout_to_claude_ack_ms", firstStdoutLineAt, claudeInputAckAt);
  span("first_stdout_to_first_provider_event_ms", firstStdoutLineAt, firstProviderEventAt);
  span("stdin_write_to_claude_ack_ms", stdinWrittenAt, claudeInputAckAt);
  span("claude_ack_to_first_provider_event_ms", claudeInputAckAt, firstProviderEventAt);
  span("process_start_to_first_provider_event_ms", processStartAt, firstProviderEventAt);
  auto count = [&p](const char* key, int64_t ms) {
    // The fields start at 0 and 0 passes, so the four build keys appear even for steps that did
    // not run; a negative count drops its key.
    if (ms >= 0) p[key] = ms;
  };
  count("build_mcp_config_ms", buildMCPConfigMs);
  count("build_system_prompt_ms", buildSystemPromptMs);
  count("find_binary_ms", findBinaryMs);
  count("build_agents_ms", buildAgentsMs);
  auto text = [&p](const char* key, const std::string& v) {
    if (!base::trimSpace(v).empty()) p[key] = v;
  };
  text("first_stdout_event_type", firstStdoutEventType);
  text("first_stdout_event_subtype", firstStdoutSubtype);
  text("first_stdout_event_name", firstStdoutName);
  return base::dumpJson(p);
}

void requestLatencyTrace::EmitFirstProviderEvent(const std::string& phaseName, WallTime t) {
  std::string payload;
  std::string chat;
  EmitFn emit;
  {
    std::lock_guard lock(mu);
    if (!enabled || emitted) return;
    // Set before the payload is built, so of two racing calls the later one sees the flag and
    // returns, and a failure to build uses up the trace's one emission rather than letting a later
    // event retry it.
    emitted = true;
    firstProviderEventAt = t;
    phase = phaseName;
    chat = sessionID;
    try {
      payload = payloadLocked();
    } catch (const std::exception& e) {
      KLOG("[LATENCY] failed to marshal payload for session={}: {}", chat, e.what());
      return;
    }
    // A copy is taken so that the callback runs after the lock is released: it may then call
    // receivedAt on this trace without deadlock, and a slow disk or receiver does not hold up
    // other marks.
    emit = emitFn;
  }
  appendTraceLine(payload);
  if (emit) {
    StreamMessage m;
    m.Type = "latency_trace";
    m.SessionID = chat;
    m.Content = payload;
    emit(m);
  }
}

}  // namespace kavrino::desktopwire
