#include "claude/stream_readers.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/prompt_completion.h"
#include "claude/errors.h"
#include "claude/watchdog.h"
#include "session/session.h"
#include "internal/mcpwire/log_redaction.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::StreamCallback;

namespace {

using namespace std::chrono_literals;

// The error readers still running, by session and process generation. A child that dies
// says why on its error stream just before it exits, and the two streams are read by two
// tasks: the death of the output stream waits (briefly) for the error stream's last lines,
// so the turn's error is classified from them and not as a bare exit status.
std::mutex gErrorReadersMu;
std::condition_variable gErrorReadersDone;
std::set<std::pair<const ClaudeSession*, uint64_t>> gErrorReaders;  // guarded by gErrorReadersMu

void errorReaderStarted(const ClaudeSession& s, uint64_t generation) {
  std::lock_guard lock(gErrorReadersMu);
  gErrorReaders.insert({&s, generation});
}

void errorReaderEnded(const ClaudeSession& s, uint64_t generation) {
  {
    std::lock_guard lock(gErrorReadersMu);
    gErrorReaders.erase({&s, generation});
  }
  gErrorReadersDone.notify_all();
}

// A grandchild that inherited the error stream can keep it open: the wait is bounded.
void waitForErrorReader(const ClaudeSession& s, uint64_t generation) {
  std::unique_lock lock(gErrorReadersMu);
  gErrorReadersDone.wait_for(lock, 1s, [&] { return gErrorReaders.count({&s, generation}) == 0; });
}

std::string cut(std::string_view s, size_t n) {
  // One string returned on every path, so it is never moved: GCC 12 at -O2 reports a false
  // out-of-bounds copy when a short string is moved out of string + "..." or a local (a
  // -Warray-bounds false positive of the family of GCC bug 105651).
  std::string out(s.substr(0, n));
  if (s.size() > n) out += "...[truncated]";
  return out;
}

// A line past the cap: the prompt of this child ends with the error, and the child is
// killed so that the next prompt starts a new one (nobody reads its streams any more).
void endTurnForOverlongLine(ClaudeSession& s, uint64_t generation, const char* stream) {
  if (!isCurrentPersistentProcess(s, nullptr, generation)) return;
  KLOG("[PERSISTENT] {} line longer than {} bytes; ending the turn and restarting Claude", stream, kPersistentMaxLine);
  uint64_t promptID = 0;
  {
    std::lock_guard lock(s.callbackMu);
    if (s.currentCallback && s.currentCallbackProcessGeneration == generation) promptID = s.currentPromptID;
  }
  if (promptID != 0) setPersistentPromptTerminalError(s, errClaudeOutputLineTooLong());
  // The child is gone before the prompt wakes, so the turn ends with nothing running.
  endWedgedPersistentTurn(s, promptID, std::string(stream) + " line over the length cap");
  if (promptID != 0) offerPromptDone(s);
}

// The output has ended: the child is reaped and, when it is still the session's child,
// marked stopped, its prompt woken and unbound.
void endPersistentOutput(ClaudeSession& s, const base::ProcessPtr& child, uint64_t generation) {
  const base::Process* handle = child.get();
  KLOG_STDOUT("[PERSISTENT] Output scanner exited — process died");
  KLOG("[PERSISTENT] Output scanner exited; marking persistent Claude process as stopped");
  bool stopped;
  {
    std::lock_guard lifecycle(s.persistentLifecycleMu);
    stopped = markPersistentProcessStopped(s, handle, generation);
  }
  // The reaper of base::Process always finishes on its own; the wait here is bounded so
  // that a child lingering after closing its output never holds this task.
  auto status = child->waitFor(2s);
  waitForErrorReader(s, generation);
  KLOG_STDOUT("[PERSISTENT] {}", persistentReapText(status));

  std::lock_guard lifecycle(s.persistentLifecycleMu);
  if (!stopped || !isCurrentPersistentProcess(s, handle, generation)) {
    KLOG_STDOUT("[PERSISTENT] Stale process generation {} reaped; replacement left untouched", generation);
    return;
  }
  if (status && !status->success()) s.setPersistentExitStatus(status->text());
  if (offerPromptDone(s)) KLOG_STDOUT("[PERSISTENT] Signaled promptDone on process death");
  if (s.isKilled()) {
    KLOG_STDOUT("[PERSISTENT] Process killed intentionally, suppressing error");
    return;
  }
  uint64_t promptID;
  bool hadCallback;
  {
    std::lock_guard lock(s.callbackMu);
    promptID = s.currentPromptID;
    hadCallback = static_cast<bool>(s.currentCallback);
    s.currentCallback = nullptr;
    s.currentCallbackProcessGeneration = 0;
    s.currentPromptModel.clear();
  }
  if (!hadCallback) return;
  if (isPersistentPromptCompleted(s, promptID)) {
    KLOG_STDOUT("[PERSISTENT] Process exited after prompt {} completed; suppressing duplicate death error", promptID);
  } else {
    KLOG_STDOUT("[PERSISTENT] Process died mid-prompt {}; terminal error will report it", promptID);
  }
}

}  // namespace

PersistentResultStep persistentResultStep(bool hasTerminalError, bool steeredDuringPrompt) {
  if (hasTerminalError) return PersistentResultStep::finishWithError;
  if (steeredDuringPrompt) return PersistentResultStep::finishAfterQuiet;
  return PersistentResultStep::finish;
}

std::string persistentReapText(const std::optional<base::ExitStatus>& status) {
  if (!status) return "Process reap timed out after 2s; continuing";
  if (!status->success()) return "Process exited with error: " + status->text();
  return "Process exited cleanly";
}

std::optional<ClaudeStreamEvent> parseClaudeStreamEvent(std::string_view line) {
  // Partial-output events are the bulk of the stream and only their type matters.
  static constexpr std::string_view kStreamEventPrefix = R"({"type":"stream_event")";
  if (line.starts_with(kStreamEventPrefix)) {
    ClaudeStreamEvent ev;
    ev.Type = "stream_event";
    return ev;
  }
  auto decoded = decodeClaudeStreamEvent(line);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string redactPersistentStderrLine(ClaudeSession& s, std::string_view line) {
  std::string out = redactUserMCPSecrets(std::string(line));
  std::string key;
  {
    std::lock_guard lock(s.mu);
    key = s.apiKey;
  }
  if (key.size() >= 8) out = base::replaceAll(out, key, "<redacted>");
  return mcpwire::scrubKavrinoAPIKeysForLog(out);
}

bool isCurrentPersistentProcess(ClaudeSession& s, const base::Process* child, uint64_t generation) {
  std::lock_guard lock(s.mu);
  return generation == s.persistentProcessGeneration && (!child || child == s.persistentCmd.get());
}

bool markPersistentProcessStopped(ClaudeSession& s, const base::Process* child, uint64_t generation) {
  std::lock_guard lock(s.mu);
  if (generation != s.persistentProcessGeneration || (child && child != s.persistentCmd.get())) return false;
  s.persistentRunning = false;
  return true;
}

bool ownsPersistentCallback(ClaudeSession& s, const base::Process* child, uint64_t generation, uint64_t promptID) {
  if (!isCurrentPersistentProcess(s, child, generation)) return false;
  std::lock_guard lock(s.callbackMu);
  return s.currentCallback && s.currentCallbackProcessGeneration == generation && s.currentPromptID == promptID;
}

base::Status startPersistentReaders(const ClaudeSessionPtr& s, const base::ProcessPtr& child, base::UniqueFd out,
                                    base::UniqueFd err, uint64_t generation) {
  errorReaderStarted(*s, generation);
  if (auto r = base::startDetached("claude error reader", stderrScannerForProcess, s, std::move(err), generation); !r) {
    errorReaderEnded(*s, generation);
    return r;
  }
  return base::startDetached("claude output reader", outputScannerForProcess, s, std::move(out), child, generation);
}

void outputScannerForProcess(const ClaudeSessionPtr& sp, base::UniqueFd out, const base::ProcessPtr& child,
                             uint64_t generation) {
  ClaudeSession& s = *sp;
  DriverHooks& hooks = driverHooks();
  const base::Process* handle = child.get();
  base::LineReader reader(std::move(out), kPersistentStdoutBuffer, kPersistentMaxLine);
  int eventNumber = 0;
  uint64_t lastPromptSeen = 0;
  PromptStreamState state;
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more) {
      KLOG_STDOUT("[PERSISTENT] Stream read error: {}", more.error().text());
      KLOG("[PERSISTENT] Output stream read error: {}", more.error().text());
      if (more.error().kind() == "too_long") endTurnForOverlongLine(s, generation, "output");
      break;
    }
    if (!*more) break;
    if (!isCurrentPersistentProcess(s, handle, generation)) {
      KLOG_STDOUT("[PERSISTENT] Ignoring stdout from stale process generation {}", generation);
      break;
    }
    if (line.empty()) continue;
    s.markPersistentStreamActivity(base::clock().steadyNow());
    ++eventNumber;
    auto ev = parseClaudeStreamEvent(line);
    if (!ev) {
      hooks.latencyMark(s, "MarkClaudeFirstStdoutLine", "unparsed");
      KLOG_STDOUT("[PERSISTENT Event #{}] Failed to parse: {}", eventNumber, cut(line, 1000));
      continue;
    }
    if (ev->Type == "stream_event") continue;
    uint64_t seq = markPersistentOutputEvent(s, ev->Type);
    {
      // The work mark reads only the type and a result's turn count.
      base::Json workEvent = {{"type", ev->Type}};
      if (ev->NumTurns) workEvent["num_turns"] = *ev->NumTurns;
      s.notePersistentWorkEvent(workEvent);
    }
    if (hooks.observeBackgroundReleaseEvent(s, *ev, line)) continue;
    hooks.latencyMark(s, "MarkClaudeFirstStdoutLine", ev->Type + "/" + ev->Subtype + "/" + ev->Name);
    KLOG_STDOUT("[PERSISTENT Event #{}] Type: {}, Subtype: {}, Name: {}, Raw: {}", eventNumber, ev->Type, ev->Subtype,
                ev->Name, cut(line, 1000));

    StreamCallback callback;
    std::string promptModel;
    uint64_t promptID;
    {
      std::lock_guard lock(s.callbackMu);
      if (s.currentCallbackProcessGeneration == generation) callback = s.currentCallback;
      promptModel = s.currentPromptModel;
      promptID = s.currentPromptID;
    }
    if (callback && promptID != lastPromptSeen) {
      KLOG_STDOUT("[PERSISTENT] New prompt detected (callback set), resetting per-prompt state");
      lastPromptSeen = promptID;
      state = PromptStreamState{};
      hooks.resetClaudeContextWindowTurnState(s);
    }
    hooks.recordClaudeMCPStartupStatus(s, *ev, fmt::format("persistent-{}", generation));
    if (!callback) {
      if (ev->Type == "result")
        KLOG_STDOUT("[PERSISTENT] Skipping result event (no callback — prompt was interrupted/completed)");
      hooks.forwardIdleBackgroundAgentEvent(s, *ev, line);
      continue;
    }
    // Weak: a parked completion keeps the sink inside the session itself.
    std::function<bool()> stillOwns = [weak = std::weak_ptr<ClaudeSession>(sp), handle, generation, promptID] {
      auto locked = weak.lock();
      return locked && ownsPersistentCallback(*locked, handle, generation, promptID);
    };
    if (!stillOwns()) continue;
    StreamCallback sink = [stillOwns, callback](desktopwire::StreamMessage m) {
      if (stillOwns()) callback(std::move(m));
    };
    hooks.emitPendingClaudeMCPStartupFailures(s, sink);
    if (ev->Type == "user") {
      if (!state.inputAcked) {
        state.inputAcked = true;
        hooks.latencyMark(s, "MarkClaudeInputAck", "");
      }
    } else if (!state.firstProviderEvent) {
      state.firstProviderEvent = true;
      hooks.latencyMark(s, "EmitFirstProviderEvent", "claude_persistent_first_non_user_event");
    }
    hooks.emitClaudeContextUsageFromRawLine(s, line, promptModel, sink);
    bool complete = hooks.processStreamEventOwned(s, *ev, line, sink, state, eventNumber, stillOwns);
    if (!stillOwns()) continue;
    if (ev->Type == "assistant" && !ev->UUID.empty()) s.recordLastEventUUIDIfCurrent(child, generation, ev->UUID);
    if (!complete) continue;
    auto terminal = getPersistentPromptTerminalError(s);
    switch (persistentResultStep(terminal.has_value(), hasPersistentSteerDuringPrompt(s))) {
      case PersistentResultStep::finishWithError:
        KLOG_STDOUT("[PERSISTENT] Stream ended with terminal error, signaling promptDone: {}", terminal->text());
        if (finishPersistentPromptWithError(s, promptID)) state = PromptStreamState{};
        break;
      case PersistentResultStep::finishAfterQuiet:
        KLOG_STDOUT("[PERSISTENT] Result event received after steering, waiting for quiet period");
        finishPersistentPromptAfterQuiet(sp, promptID, seq, sink, state.hasAgentText, state.lastTextResponse);
        break;
      case PersistentResultStep::finish:
        if (finishPersistentPrompt(s, promptID, sink, state.hasAgentText, state.lastTextResponse)) {
          KLOG_STDOUT("[PERSISTENT] Result event received, signaling promptDone");
          state = PromptStreamState{};
        }
        break;
    }
  }

  endPersistentOutput(s, child, generation);
}

void stderrScannerForProcess(const ClaudeSessionPtr& sp, base::UniqueFd err, uint64_t generation) {
  ClaudeSession& s = *sp;
  struct EndMark {
    const ClaudeSession& s;
    uint64_t generation;
    ~EndMark() { errorReaderEnded(s, generation); }
  } endMark{s, generation};
  base::LineReader reader(std::move(err), kPersistentStderrBuffer, kPersistentMaxLine);
  std::string raw;
  for (;;) {
    auto more = reader.next(raw);
    if (!more) {
      KLOG_STDOUT("[PERSISTENT stderr] Read error: {}", more.error().text());
      KLOG("[PERSISTENT] Stderr read error: {}", more.error().text());
      if (more.error().kind() == "too_long") endTurnForOverlongLine(s, generation, "error");
      return;
    }
    if (!*more) return;
    std::string line = redactPersistentStderrLine(s, raw);
    if (!isCurrentPersistentProcess(s, nullptr, generation)) {
      KLOG_STDOUT("[PERSISTENT] Ignoring stderr from stale process generation {}", generation);
      return;
    }
    // Kept, logged, and turned into the prompt's end or an "error" message by the
    // session's error-text rules.
    handlePersistentStderrLine(s, generation, line, [&s](uint64_t promptID, const base::Error& err) {
      setPersistentPromptTerminalError(s, err);
      finishPersistentPromptWithError(s, promptID);
    });
  }
}

}  // namespace kavrino::claude
