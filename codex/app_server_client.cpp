/*
 * Starts the Codex app-server as a child process and follows it to its end. Three detached threads
 * serve one client: one reads JSON messages from stdout, one collects stderr and one waits for the
 * exit. The stdout reader hands requests and responses to their handlers and queues notifications
 * for the turn. Each thread sets its results first and then fires its event, and isAlive,
 * waitForStreamEnd, processError and startupFailureDetail go by those events. Shutdown kills the
 * process tree and detaches the client from its session.
 */
#include "codex/app_server_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/log_batch.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/engine_stop.h"
#include "claude/errors.h"
#include "codex/app_server_detail.h"
#include "codex/shell_snapshots.h"
#include "codex/supervision/engine_errors.h"
#include "internal/desktopwire/latency_trace.h"
#include "runtimes/codex_launch_log.h"
#include "session/session.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

const char* const kCodexEngineStoppedText =
    "The AI engine stopped responding and was shut down. Your progress was saved — please send your message again.";

namespace app_server_detail {

std::string quote(const std::string& s) { return base::goQuote(s); }

// The member names of an object, sorted, in brackets.
// The member names of an object, sorted, in brackets, appended to out.
void appendDebugKeys(std::string& out, const base::Json& v) {
  if (!v.is_object()) {
    out += "[]";
    return;
  }
  // Every message logs this: the names are sorted as views, on the stack when few.
  const auto& members = v.get_ref<const base::Json::object_t&>();
  // The views point at the object's own member names, so v must not change while they are in use.
  // Up to 8 names fit here; a ninth moves them all to the vector. A message with method, id and
  // params gives "[id,method,params]".
  std::array<std::string_view, 8> few;
  std::vector<std::string_view> many;
  std::string_view* keys = few.data();
  if (members.size() > few.size()) {
    many.resize(members.size());
    keys = many.data();
  }
  size_t count = 0;
  for (const auto& member : members) keys[count++] = member.first;
  std::sort(keys, keys + count);
  out += '[';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out.append(keys[i]);
  }
  out += ']';
}

std::string debugKeys(const base::Json& v) {
  std::string out;
  appendDebugKeys(out, v);
  return out;
}

// Tries the paths in the given order and returns the first text that is not blank, trimmed. A null
// inner name means that the outer member is itself the text. A member of the wrong type or a blank
// one does not end the search: with a blank "threadId" and a "thread" object whose "id" is "t1",
// namedThread returns "t1".
std::string firstText(const base::Json& obj, std::initializer_list<std::pair<const char*, const char*>> paths) {
  if (!obj.is_object()) return "";
  for (auto [outer, inner] : paths) {
    auto it = obj.find(outer);
    if (it == obj.end()) continue;
    const base::Json* v = &*it;
    if (inner) {
      if (!v->is_object()) continue;
      auto in = v->find(inner);
      if (in == v->end()) continue;
      v = &*in;
    }
    if (v->is_string()) {
      std::string t = base::trimSpaceCopy(v->get<std::string>());
      if (!t.empty()) return t;
    }
  }
  return "";
}

// The thread a notification names.
std::string namedThread(const base::Json& params) {
  return firstText(params, {{"threadId", nullptr}, {"thread", "id"}, {"conversationId", nullptr}});
}

}  // namespace app_server_detail

using app_server_detail::appendDebugKeys;
using app_server_detail::debugKeys;
using app_server_detail::namedThread;
using app_server_detail::quote;

namespace {

// 64 MiB. Each reader takes the value once when it starts, so a change affects only readers
// started later.
std::atomic<size_t> gMaxLineBytes{64u << 20};
// The first 12 lines that are not blank are kept for summaries; later ones are only logged.
constexpr size_t kStderrKeep = 12;
constexpr size_t kStderrLineLogCap = 64 << 10;

// The engine's stderr and errors name the user's paths and values and carry colour.
std::string sanitizeForLog(const std::string& s) { return supervision::sanitizeCodexEngineErrorForLog(s); }

// Removes only colour sequences: escape, "[", digits and semicolons, then "m". In
// "\x1b[1;31mError" the scan stops at the "m" and copying goes on with "Error". A sequence that
// ends otherwise is copied unchanged.
std::string stripColour(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

// Picks the line that best explains a failed start, searching from the last one back. A line that
// begins with "Error:" or "error:" wins at once; failing that, the last line that is neither blank
// nor a warning is used. From "error: bad option", "WARNING: old file" and "exiting", it first
// holds "exiting", passes the warning and returns the error line. The result is empty when there
// is nothing but warnings and blanks.
std::string codexStartupFailureDetail(const std::vector<std::string>& lines) {
  std::string fallback;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = base::trimSpaceCopy(stripColour(*it));
    if (line.empty()) continue;
    if (base::startsWith(line, "Error:") || base::startsWith(line, "error:")) {
      fallback = line;
      break;
    }
    if (fallback.empty() && !base::startsWith(line, "WARNING:")) fallback = line;
  }
  if (fallback.size() > 300) fallback = fallback.substr(0, 300) + "…";
  return fallback;
}

void setCodexMaxLineBytesForTesting(size_t bytes) { gMaxLineBytes = bytes; }

// Spawns the engine, publishes it in the session and starts the three threads. An error return
// leaves no process behind: either none was spawned, or it was killed and waited for here.
base::Result<std::shared_ptr<codexAppServerClient>> codexAppServerClient::start(
    const std::shared_ptr<session::ClaudeSession>& session, const std::string& executable,
    const std::vector<std::string>& arguments, const std::optional<std::vector<std::string>>& env,
    const std::vector<std::string>& mcpStartupServers) {
  std::string projectDir;
  {
    // Held only for the copy, so the spawn below does not run under the session's lock.
    std::lock_guard lock(session->mu);
    projectDir = session->projectDir;
  }
  // No list means our own environment is passed on; a list that is given, even an empty one, is
  // used as it is.
  std::vector<std::string> envList = env ? *env : base::env::environment();
  KLOG("[CODEX][APP-SERVER] starting binary={} args={} cwd={} env_count={}", quote(executable),
       quote(runtimes::joinRedactedCodexArgs(arguments)), quote(projectDir), envList.size());
  base::SpawnOptions opts;
  opts.path = executable;
  opts.args = arguments;
  opts.env = envList;
  opts.dir = projectDir;
  // The wall clock the CLI names its snapshots by, read before it can make any.
  const auto spawnedAt = std::chrono::system_clock::now();
  auto proc = base::Process::spawn(opts);
  if (!proc) {
    KLOG("[CODEX][APP-SERVER] start failed binary={} error={}", quote(executable), proc.error().text());
    return base::fail(base::wrap(proc.error(), "failed to start codex app-server"));
  }
  std::shared_ptr<codexAppServerClient> c(new codexAppServerClient());
  c->session_ = session;
  c->cmd_ = *proc;
  c->codexHome_ = codexHomeOfEnvironment(envList);
  c->spawnedAt_ = spawnedAt;
  KLOG("[CODEX][APP-SERVER] started pid={} binary={}", c->cmd_->pid(), quote(executable));
  c->startedAt_ = base::clock().wallNow();
  c->startedAtSteady_ = base::clock().steadyNow();
  // The descriptor leaves the UniqueFd here, and from now on the client has to close it, at the
  // latest in its destructor.
  c->stdinFd_ = std::make_shared<int>(c->cmd_->takeStdin().release());
  c->mcpStartupServers_.insert(mcpStartupServers.begin(), mcpStartupServers.end());
  if (!mcpStartupServers.empty())
    c->mcpStartupRecorder_.setStartupServers(std::set<std::string>(mcpStartupServers.begin(), mcpStartupServers.end()));
  {
    std::lock_guard lock(session->mu);
    session->cmd = c->cmd_;
    session->running = true;
  }
  // Each thread holds a shared_ptr to the client, so the client outlives its callers until the
  // last thread ends. The descriptor is moved into the thread, which closes it when it is done. A
  // failed start skips the threads after it.
  base::Status started =
      base::startDetached("codex error reader", [c, fd = c->cmd_->takeStderr()]() mutable { c->collectStderr(std::move(fd)); });
  if (started) {
    started = base::startDetached("codex output reader",
                                  [c, fd = c->cmd_->takeStdout()]() mutable { c->readStdout(std::move(fd)); });
  }
  if (started) started = base::startDetached("codex exit waiter", [c] { c->waitForExit(); });
  if (!started) {
    // An engine whose streams nobody reads would block: it is ended here.
    KLOG("[CODEX][APP-SERVER] start failed pid={} error={}", c->cmd_->pid(), started.error().text());
    c->killTree();
    // The exit waiter is the last thread to start, so after any failure it is not running. Calling
    // it here reaps the process and fires its event, exactly once.
    c->waitForExit();
    {
      std::lock_guard lock(session->mu);
      // Cleared only if the session still points at this process and not at one that has replaced
      // it.
      if (session->cmd == c->cmd_) session->cmd.reset();
      session->running = false;
    }
    return base::fail(base::wrap(started.error(), "failed to start codex app-server"));
  }
  return c;
}

codexAppServerClient::~codexAppServerClient() {
  if (stdinFd_ && *stdinFd_ >= 0) ::close(*stdinFd_);
}

// Reads one JSON message per line until the stream ends or a line is bad. A method with an id is a
// request from the engine, a method alone is a notification, an id alone answers one of our
// requests, and anything else is only logged. A line that is not a JSON object ends the reader for
// good, since nothing after it can be relied on to be in step.
void codexAppServerClient::readStdout(base::UniqueFd fd) {
  const size_t maxLine = gMaxLineBytes.load();
  base::LineReader reader(std::move(fd), 64 << 10, maxLine, false);
  std::optional<base::Error> err;
  std::string line;
  // The lines already read are handled as one burst: their log lines go out in one write
  // and the turn is woken once for their notifications, instead of a write and a hand-off
  // per message. A burst ends before the reader would block, after kMaxBurst messages,
  // and before anything that logs on its own or answers a waiting request.
  constexpr size_t kMaxBurst = 128;
  base::log::Batch logBatch;
  std::string lineText;                           // reused for every message's log line
  std::vector<codexAppServerNotification> burst;  // queued at the end of the burst
  std::vector<codexAppServerNotification> spent;
  bool burstStarted = false;
  // Writes the log lines, queues the notifications, wakes the receiver and frees what the turn has
  // finished with. It is also called with an empty burst, where most of this does nothing.
  auto endBurst = [&] {
    burstStarted = false;
    logBatch.flush();
    if (!burst.empty()) {
      // Returns how many were taken, from the front. If 3 of 5 fit, the last two go one by one
      // through enqueueNotification, which keeps their order. The wake-up follows once for all of
      // them and is left out when none was queued.
      size_t queued = notifications_.trySendManyQuiet(burst);
      for (size_t i = queued; i < burst.size(); ++i) {
        if (enqueueNotification(std::move(burst[i]))) ++queued;
      }
      burst.clear();
      if (queued > 0) notifications_.wakeReceivers();
    }
    {
      // Only the swap happens under the lock, so the thread that returns handled notifications
      // does not wait while they are freed.
      std::lock_guard lock(spentMu_);
      spent.swap(spent_);
    }
    // The handled notifications are freed here, where they were made.
    for (auto& n : spent) base::disposeJson(n.Params);
    spent.clear();
  };
  for (;;) {
    // Runs before next(), which may block: anything still held back at that point would reach
    // neither the log nor the turn until the engine writes again.
    if (!reader.hasLine() || logBatch.lines() >= kMaxBurst) endBurst();
    auto r = reader.next(line);
    if (!r) {
      if (r.error().kind() == "too_long") {
        // A line over the limit is reported with the same error as broken JSON, as it cannot be
        // parsed either way.
        KLOG("[CODEX][APP-SERVER] stdout invalid JSON bytes={}", maxLine);
        err = base::Error("codex app-server returned invalid JSON");
      } else {
        err = r.error();
      }
      break;
    }
    // A successful read without a line is the regular end of the stream and leaves err unset.
    if (!*r) break;
    std::string_view t = base::trimSpace(line);
    if (t.empty()) continue;
    if (!burstStarted) {
      // Only the first event of a request counts, and each burst's first line comes before
      // the rest of it: once a burst is enough.
      burstStarted = true;
      if (auto s = session_.lock()) {
        if (auto trace = s->getActiveLatencyTrace()) trace->EmitFirstProviderEvent("codex_first_event", base::clock().wallNow());
      }
    }
    auto msg = base::parseJson(t);
    if (!msg || !msg->is_object()) {
      endBurst();
      KLOG("[CODEX][APP-SERVER] stdout invalid JSON bytes={}", t.size());
      err = base::Error("codex app-server returned invalid JSON");
      break;
    }
    base::Json& m = *msg;
    // Frees the message on every way out of this iteration, including each continue. Params that
    // were moved into a notification are no longer part of it and are freed later by endBurst.
    struct Dispose {
      base::Json& value;
      ~Dispose() { base::disposeJson(value); }
    } disposeMessage{m};
    std::string method;
    if (auto it = m.find("method"); it != m.end() && it->is_string()) {
      // Moves only the text out. The member itself stays in the object, so the logged key list
      // still shows "method".
      method = std::move(it->get_ref<std::string&>());
      if (base::trimSpace(method).size() != method.size()) method = base::trimSpaceCopy(method);
    }
    // Only the presence of the member counts, so an id of null is an id too.
    bool hasID = m.contains("id");
    if (!method.empty()) {
      // "[CODEX][APP-SERVER] stdout method=%q has_id=%t keys=%s", put together by hand:
      // every message logs it.
      lineText.assign("[CODEX][APP-SERVER] stdout method=");
      base::appendGoQuote(lineText, method);
      lineText += hasID ? " has_id=true keys=" : " has_id=false keys=";
      appendDebugKeys(lineText, m);
      logBatch.add(__FILE__, __LINE__, lineText);
      if (hasID) {
        // Queues the earlier notifications first, so the turn gets them before anything that
        // handling this request sets off.
        endBurst();
        handleServerRequest(method, m);
        continue;
      }
      // Stays null when params is missing or not an object; namedThread then gives an empty
      // string.
      base::Json params = nullptr;
      if (auto it = m.find("params"); it != m.end() && it->is_object()) params = std::move(*it);
      // The startup status and the thread are noted before the filter below, so they are recorded
      // even for a notification that is then dropped.
      recordMCPStartupStatus(method, params);
      if (method == "turn/started" || method == "thread/started") noteThreadRun(namedThread(params));
      if (isRecoveredTurnNotification(params)) continue;
      // Must see the method and params before the next line moves them away.
      captureActiveTurnNotification(method, params);
      burst.push_back({std::move(method), std::move(params), t.size()});
    } else if (hasID) {
      auto e = m.find("error");
      KLOG_BATCH(logBatch, "[CODEX][APP-SERVER] stdout response id={} has_error={} keys={}", base::dumpJson(m["id"]),
                 e != m.end() && e->is_object(), debugKeys(m));
      // The requester sees every notification that came before its answer.
      endBurst();
      handleResponse(m);
    } else {
      KLOG_BATCH(logBatch, "[CODEX][APP-SERVER] stdout message without method/id keys={}", debugKeys(m));
    }
  }
  // Delivers what the last lines produced before the queue is closed.
  endBurst();
  if (err) {
    KLOG("[CODEX][APP-SERVER] stdout reader stopped with error: {}", err->text());
    readErr_ = base::wrap(*err, "codex app-server output read failed");
  } else {
    KLOG("[CODEX][APP-SERVER] stdout reader stopped cleanly");
  }
  // readErr_ is set by now, so whoever wakes from a closed request, the closed queue or the event
  // finds the reason in place.
  closeAllPending();
  notifications_.close();
  readDone_->fire();
}

void codexAppServerClient::collectStderr(base::UniqueFd fd) {
  // Lines are cut for the log rather than ending the collector: a long error line must
  // not hide the exit that follows.
  std::string current;
  // Secrets are removed before the line is logged or kept. The kept copy is not cleaned any
  // further, which is why stderrSummaryForLog cleans it again on its way out.
  auto finish = [&] {
    std::string line = claude::redactUserMCPSecrets(std::string(base::trimSpace(current)));
    current.clear();
    if (line.empty()) return;
    KLOG("[CODEX][APP-SERVER][STDERR] {}", sanitizeForLog(line));
    std::lock_guard lock(stderrMu_);
    if (stderrLines_.size() < kStderrKeep) stderrLines_.push_back(line);
  };
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is not the end of the stream and is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      // Past 65536 bytes the rest of a line is dropped, and collecting starts afresh after the
      // next newline.
      if (current.size() < kStderrLineLogCap) current += buf[i];
    }
  }
  // The last line may have no newline. It is added before the event fires, so a waiter sees the
  // complete set.
  finish();
  stderrDone_->fire();
}

// Reaps the process, records how it ended, removes the shell snapshots of the threads it ran and
// only then fires the event. An exit with a failing status and a failed wait both end up in
// waitErr_; a clean exit leaves it unset.
void codexAppServerClient::waitForExit() {
  auto st = cmd_->wait();
  if (st && !st->success()) waitErr_ = base::Error(st->text());
  else if (!st) waitErr_ = st.error();
  if (waitErr_) KLOG("[CODEX][APP-SERVER] process exited pid={} error={}", cmd_->pid(), waitErr_->text());
  else KLOG("[CODEX][APP-SERVER] process exited pid={} cleanly", cmd_->pid());
  // Before the exit is told: a relaunch for the same thread then makes its snapshot after.
  std::set<std::string> threads;
  {
    std::lock_guard lock(threadsRunMu_);
    threads.swap(threadsRun_);
  }
  auto until = std::chrono::system_clock::now();
  // The time span ends at the kill if there was one, otherwise now. With a kill at second 5 and
  // the exit seen at second 7 it ends at 5, so a snapshot that a relaunched engine makes in
  // between lies outside it.
  if (int64_t killed = killedAtNs_.load(); killed != 0)
    until = std::min(until, std::chrono::system_clock::time_point(std::chrono::nanoseconds(killed)));
  if (size_t n = removeCodexShellSnapshots(codexHome_, threads, spawnedAt_, until))
    KLOG("[CODEX][APP-SERVER] removed {} shell snapshot(s) left by pid={}", n, cmd_->pid());
  waitDone_->fire();
}

void codexAppServerClient::killTree() {
  // 0 means not killed yet. The exchange succeeds only for the first caller, so later kills do not
  // move the time that waitForExit uses.
  int64_t unset = 0;
  (void)killedAtNs_.compare_exchange_strong(
      unset, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Set before the kill itself, so isAlive already answers no while the process is still going
  // down.
  killed_ = true;
  (void)claude::killProcessTreeOnce(cmd_, "CODEX][APP-SERVER");
}

void codexAppServerClient::kill() { killTree(); }

// The work is done once; a second caller waits for the first to finish and then returns. The turn
// watch is stopped and the active turn cleared before the kill. The wait for the exit is limited
// to 2 seconds and happens before the session's lock is taken, so a slow exit does not hold up
// others who need the session.
void codexAppServerClient::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    KLOG("[CODEX][APP-SERVER] shutdown requested pid={}", processID());
    stopTurnWatch();
    clearActiveTurn();
    killTree();
    waitDone_->waitFor(2s);
    auto s = session_.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->cmd == cmd_) s->cmd.reset();
    // The cast gives both sides the same base pointer type to compare. A newer client in the
    // session is left in place.
    if (s->codexClient.get() == static_cast<session::CodexEngineClient*>(this)) {
      s->codexClient.reset();
      s->codexPersistentRunning = false;
    }
    s->running = false;
  });
}

bool codexAppServerClient::isAlive() {
  // An engine nobody reads, that refused a write or that we killed answers nothing more,
  // even while its process lingers.
  return cmd_ && !waitDone_->fired() && !readDone_->fired() && !killed_ && !writeFailed_ && !stdinWedged_;
}

// Waits for the output to end and then for the exit, with one limit for both. With 3 seconds
// allowed and the output ending after 1, up to 2 remain for the exit; if the first wait used up
// everything, the second gets 0 instead of a negative time. A read error returns early because
// processError can already report it.
void codexAppServerClient::waitForStreamEnd(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  readDone_->waitFor(limit);
  if (readDone_->fired() && readErr_) return;
  waitDone_->waitFor(std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 0ns));
}

// Each error is read only after its event has fired, because its thread writes it without a lock.
// The exit error is preferred when both exist. Nothing is returned while the engine runs or after
// a clean end.
std::optional<base::Error> codexAppServerClient::processError() {
  if (waitDone_->fired() && waitErr_) return waitErr_;
  if (readDone_->fired() && readErr_) return readErr_;
  return std::nullopt;
}

std::string codexAppServerClient::stderrSummary() {
  std::lock_guard lock(stderrMu_);
  std::string out;
  for (size_t i = 0; i < stderrLines_.size(); ++i) out += (i ? " | " : "") + stderrLines_[i];
  return out;
}

std::string codexAppServerClient::stderrSummaryForLog() { return sanitizeForLog(stderrSummary()); }

std::string codexAppServerClient::startupFailureDetail() {
  // Without the end of stderr within half a second there is no detail at all, rather than one
  // picked from half the lines.
  if (!stderrDone_->waitFor(500ms)) return "";
  std::vector<std::string> lines;
  {
    std::lock_guard lock(stderrMu_);
    lines = stderrLines_;
  }
  return codexStartupFailureDetail(lines);
}

}  // namespace kavrino::codex
