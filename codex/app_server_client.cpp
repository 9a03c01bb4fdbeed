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
#include "codex/shell_snapshots.h"
#include "codex/supervision/engine_errors.h"
#include "internal/desktopwire/latency_trace.h"
#include "runtimes/codex_launch_log.h"
#include "session/session.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

const char* const kCodexEngineStoppedText =
    "The AI engine stopped responding and was shut down. Your progress was saved — please send your message again.";

namespace {

std::atomic<int64_t> gStallNs{std::chrono::nanoseconds(15s).count()};
std::atomic<int64_t> gPollNs{std::chrono::nanoseconds(25ms).count()};

std::atomic<size_t> gMaxLineBytes{64u << 20};
constexpr size_t kStderrKeep = 12;
constexpr size_t kStderrLineLogCap = 64 << 10;

int64_t steadyNowNs() { return base::clock().steadyNow().time_since_epoch().count(); }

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

std::string idText(const base::Json& id) {
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  if (id.is_number_float()) return std::to_string(static_cast<int64_t>(id.get<double>()));
  if (id.is_string()) return id.get<std::string>();
  return base::dumpJson(id);
}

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

// The engine's stderr and errors name the user's paths and values and carry colour.
std::string engineErrForLog(const base::Error& e) { return supervision::codexEngineErrForLog(&e); }
std::string sanitizeForLog(const std::string& s) { return supervision::sanitizeCodexEngineErrorForLog(s); }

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

void codexAppServerClient::setWriteStallBoundsForTesting(Duration stall, Duration poll) {
  gStallNs = stall.count();
  gPollNs = poll.count();
}

base::Result<std::shared_ptr<codexAppServerClient>> codexAppServerClient::start(
    const std::shared_ptr<session::ClaudeSession>& session, const std::string& executable,
    const std::vector<std::string>& arguments, const std::optional<std::vector<std::string>>& env,
    const std::vector<std::string>& mcpStartupServers) {
  std::string projectDir;
  {
    std::lock_guard lock(session->mu);
    projectDir = session->projectDir;
  }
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
  c->stdinFd_ = std::make_shared<int>(c->cmd_->takeStdin().release());
  c->mcpStartupServers_.insert(mcpStartupServers.begin(), mcpStartupServers.end());
  if (!mcpStartupServers.empty())
    c->mcpStartupRecorder_.setStartupServers(std::set<std::string>(mcpStartupServers.begin(), mcpStartupServers.end()));
  {
    std::lock_guard lock(session->mu);
    session->cmd = c->cmd_;
    session->running = true;
  }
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
    c->waitForExit();
    {
      std::lock_guard lock(session->mu);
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
  auto endBurst = [&] {
    burstStarted = false;
    logBatch.flush();
    if (!burst.empty()) {
      size_t queued = notifications_.trySendManyQuiet(burst);
      for (size_t i = queued; i < burst.size(); ++i) {
        if (enqueueNotification(std::move(burst[i]))) ++queued;
      }
      burst.clear();
      if (queued > 0) notifications_.wakeReceivers();
    }
    {
      std::lock_guard lock(spentMu_);
      spent.swap(spent_);
    }
    // The handled notifications are freed here, where they were made.
    for (auto& n : spent) base::disposeJson(n.Params);
    spent.clear();
  };
  for (;;) {
    if (!reader.hasLine() || logBatch.lines() >= kMaxBurst) endBurst();
    auto r = reader.next(line);
    if (!r) {
      if (r.error().kind() == "too_long") {
        KLOG("[CODEX][APP-SERVER] stdout invalid JSON bytes={}", maxLine);
        err = base::Error("codex app-server returned invalid JSON");
      } else {
        err = r.error();
      }
      break;
    }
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
    struct Dispose {
      base::Json& value;
      ~Dispose() { base::disposeJson(value); }
    } disposeMessage{m};
    std::string method;
    if (auto it = m.find("method"); it != m.end() && it->is_string()) {
      method = std::move(it->get_ref<std::string&>());
      if (base::trimSpace(method).size() != method.size()) method = base::trimSpaceCopy(method);
    }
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
        endBurst();
        handleServerRequest(method, m);
        continue;
      }
      base::Json params = nullptr;
      if (auto it = m.find("params"); it != m.end() && it->is_object()) params = std::move(*it);
      recordMCPStartupStatus(method, params);
      if (method == "turn/started" || method == "thread/started") noteThreadRun(namedThread(params));
      if (isRecoveredTurnNotification(params)) continue;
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
  endBurst();
  if (err) {
    KLOG("[CODEX][APP-SERVER] stdout reader stopped with error: {}", err->text());
    readErr_ = base::wrap(*err, "codex app-server output read failed");
  } else {
    KLOG("[CODEX][APP-SERVER] stdout reader stopped cleanly");
  }
  closeAllPending();
  notifications_.close();
  readDone_->fire();
}

void codexAppServerClient::recycleNotification(codexAppServerNotification&& n) {
  constexpr size_t kLargeLine = 64 << 10;
  constexpr size_t kMaxHeld = 1024;
  if (n.lineBytes <= kLargeLine && !readDone_->fired()) {
    std::lock_guard lock(spentMu_);
    if (spent_.size() < kMaxHeld) {
      spent_.push_back(std::move(n));
      return;
    }
  }
  codexAppServerNotification freedHere = std::move(n);
}

bool codexAppServerClient::enqueueNotification(codexAppServerNotification n) {
  while (!notifications_.trySendQuiet(n)) {
    // Full: whoever reads must be awake to make room.
    notifications_.wakeReceivers();
    bool active;
    {
      std::shared_lock lock(activeTurnMu_);
      active = !activeTurnID_.empty();
    }
    // Between turns nobody reads: drop the oldest rather than hold responses back.
    if (!active) {
      notifications_.tryReceive();
      continue;
    }
    if (readDone_->fired()) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void codexAppServerClient::handleResponse(const base::Json& m) {
  std::string id = idText(m["id"]);
  codexAppServerResponse r;
  if (auto it = m.find("result"); it != m.end()) r.Result = *it;
  if (auto it = m.find("error"); it != m.end() && it->is_object() && !it->empty()) {
    std::string text;
    if (auto msg = it->find("message"); msg != it->end() && msg->is_string()) text = base::trimSpaceCopy(msg->get<std::string>());
    base::Error e(text.empty() ? "unknown app-server error" : text);
    if (auto code = it->find("code"); code != it->end() && code->is_number_integer()) e.withCode(code->get<int>());
    r.Error = e;
  }
  std::string errText = r.Error ? engineErrForLog(*r.Error) : "<nil>", resultKeys = debugKeys(r.Result);
  bool delivered = false;
  {
    // Put and close under the lock: a requester that finds its entry gone then always
    // finds the value already queued, or none at all.
    std::lock_guard lock(pendingMu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second->trySend(std::move(r));
      it->second->close();
      pending_.erase(it);
      delivered = true;
    }
  }
  if (!delivered) {
    KLOG("[CODEX][APP-SERVER] response without pending request id={} keys={}", quote(id), debugKeys(m));
    return;
  }
  KLOG("[CODEX][APP-SERVER] response delivered id={} error={} result_keys={}", quote(id), errText, resultKeys);
}

void codexAppServerClient::handleServerRequest(const std::string& method, const base::Json& m) {
  if (method.empty()) return;
  KLOG("[CODEX][APP-SERVER] unsupported server request method={} id={}", quote(method), base::dumpJson(m["id"]));
  base::Json answer = base::Json::object();
  answer["id"] = m["id"];
  answer["error"] = {{"code", -32601}, {"message", "Unsupported server request: " + method}};
  // The answer's own task: the reader must not wait behind a stalled write.
  std::weak_ptr<codexAppServerClient> weak = weak_from_this();
  base::startDetachedOrLog("[CODEX][APP-SERVER]", "an answer to the engine", [weak, answer] {
    if (auto c = weak.lock()) (void)c->writeJSON(answer);
  });
}

void codexAppServerClient::closeAllPending() {
  std::lock_guard lock(pendingMu_);
  for (auto& [id, q] : pending_) q->close();
  pending_.clear();
}

base::Result<base::Json> codexAppServerClient::sendRequest(const std::string& method, const base::Json& params) {
  return sendRequestWithTimeout(method, params, 20s);
}

base::Result<base::Json> codexAppServerClient::sendRequestWithTimeout(const std::string& method,
                                                                      const base::Json& params, Duration timeout) {
  // Nobody would read the answer: the request is not even written.
  if (readDone_->fired()) {
    KLOG("[CODEX][APP-SERVER] request refused after output ended method={}", quote(method));
    return base::fail("codex app-server closed while waiting for " + method);
  }
  auto q = std::make_shared<base::Channel<codexAppServerResponse>>(1);
  int64_t id;
  {
    std::lock_guard lock(pendingMu_);
    id = nextID_++;
    pending_[std::to_string(id)] = q;
  }
  std::string key = std::to_string(id);
  KLOG("[CODEX][APP-SERVER] request send start id={} method={} timeout={}", quote(key), quote(method),
       base::goDuration(timeout));
  // The turn may snapshot the shell before its "turn/started" is read.
  if (method == "turn/start" && params.is_object()) {
    if (auto t = params.find("threadId"); t != params.end() && t->is_string()) noteThreadRun(t->get<std::string>());
  }
  base::Json req = base::Json::object();
  req["id"] = id;
  req["method"] = method;
  req["params"] = params;
  auto removeEntry = [&] {
    std::lock_guard lock(pendingMu_);
    pending_.erase(key);
  };
  if (auto w = writeEncodedWithin(base::dumpJson(req), timeout); !w) {
    removeEntry();
    KLOG("[CODEX][APP-SERVER] request write failed id={} method={} error={}", quote(key), quote(method),
         w.error().text());
    return base::fail(w.error());
  }
  KLOG("[CODEX][APP-SERVER] request sent id={} method={}", quote(key), quote(method));
  auto answered = [&](codexAppServerResponse& r) -> base::Result<base::Json> {
    if (r.Error) {
      KLOG("[CODEX][APP-SERVER] request response error id={} method={} error={}", quote(key), quote(method),
           engineErrForLog(*r.Error));
      return base::fail(base::wrap(*r.Error, method + " failed"));
    }
    KLOG("[CODEX][APP-SERVER] request response ok id={} method={} result_keys={}", quote(key), quote(method),
         debugKeys(r.Result));
    return r.Result.is_object() ? r.Result : base::Json(nullptr);
  };
  auto closedOrAnswered = [&]() -> base::Result<base::Json> {
    if (auto r = q->tryReceive()) return answered(*r);
    KLOG("[CODEX][APP-SERVER] request channel closed id={} method={}", quote(key), quote(method));
    return base::fail("codex app-server closed while waiting for " + method);
  };
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto slice = std::clamp<Duration>(deadline - Clock::now(), Duration(0), 20ms);
    if (auto r = q->receiveFor(slice)) return answered(*r);
    bool gone;
    {
      std::lock_guard lock(pendingMu_);
      gone = !pending_.count(key);
    }
    if (gone) return closedOrAnswered();
    if (readDone_->fired()) {
      // The reader closed every pending request when it ended; one registered after that
      // is never answered.
      bool erased;
      {
        std::lock_guard lock(pendingMu_);
        erased = pending_.erase(key) > 0;
      }
      if (!erased) return closedOrAnswered();
      KLOG("[CODEX][APP-SERVER] request after output ended id={} method={}", quote(key), quote(method));
      return base::fail("codex app-server closed while waiting for " + method);
    }
    if (waitDone_->fired()) {
      std::string stderrText = stderrSummaryForLog();
      if (waitErr_) {
        KLOG("[CODEX][APP-SERVER] request saw process exit id={} method={} error={} stderr={}", quote(key),
             quote(method), waitErr_->text(), quote(stderrText));
        return base::fail(base::wrap(*waitErr_, "codex app-server exited while waiting for " + method));
      }
      KLOG("[CODEX][APP-SERVER] request saw process exit id={} method={} stderr={}", quote(key), quote(method),
           quote(stderrText));
      return base::fail("codex app-server exited while waiting for " + method);
    }
    if (Clock::now() >= deadline) {
      bool erased;
      {
        std::lock_guard lock(pendingMu_);
        erased = pending_.erase(key) > 0;
      }
      if (!erased) return closedOrAnswered();
      KLOG("[CODEX][APP-SERVER] request timeout id={} method={} timeout={} stderr={} alive={}", quote(key),
           quote(method), base::goDuration(timeout), quote(stderrSummaryForLog()), isAlive());
      return base::fail(base::Error("timed out waiting for " + method, "timeout"));
    }
  }
}

base::Status codexAppServerClient::writeJSON(const base::Json& value) {
  return writeEncodedWithin(base::dumpJson(value), 15s);
}

base::Status codexAppServerClient::notify(const std::string& method, const base::Json& params) {
  base::Json n = base::Json::object();
  n["method"] = method;
  n["params"] = params;
  return writeJSON(n);
}

base::Status codexAppServerClient::writeEncodedWithin(const std::string& line, Duration limit) {
  if (stdinWedged_) return base::fail(base::Error(kCodexEngineStoppedText, "engine_stopped"));
  const Duration stall(gStallNs.load());
  if (limit <= Duration(0) || limit > stall) limit = stall;
  struct Shared {
    std::atomic<bool> abandoned{false};
    base::Channel<base::Status> result{1};
  };
  auto shared = std::make_shared<Shared>();
  auto self = shared_from_this();
  auto writer = base::startDetached("codex stdin write", [self, shared, line] {
    std::lock_guard lock(self->writeMu_);
    if (shared->abandoned) {
      shared->result.trySend(base::fail(base::Error("codex stdin write abandoned before it started", "abandoned")));
      return;
    }
    if (self->stdinWedged_) {
      shared->result.trySend(base::fail(base::Error(kCodexEngineStoppedText, "engine_stopped")));
      return;
    }
    int fd = self->stdinFd_ ? *self->stdinFd_ : -1;
    if (fd < 0) {
      shared->result.trySend(base::fail("codex app-server stdin unavailable"));
      return;
    }
    self->writeStartedAt_ = steadyNowNs();
    std::string data = line + "\n";
    auto [n, err] = base::writeAllFd(fd, data);
    shared->result.trySend(err ? base::Status(base::fail(*err)) : base::Status());
    self->writeStartedAt_ = 0;
  });
  if (!writer) return writer;

  // A write still holding the input after a moment is worth a line: steers are refused
  // from then on, and a stall follows if it never ends. The moment is counted from when
  // the write took the input, as the steer refusal counts it, not from this call: the
  // writing task may start a little later on a loaded machine.
  const Duration heldNote = std::min<Duration>(limit, std::chrono::milliseconds(250));
  std::optional<base::Status> result = shared->result.receiveFor(heldNote);
  if (!result && heldNote < limit) {
    Duration waited = heldNote;
    for (;;) {
      int64_t began = writeStartedAt_.load();
      if (began == 0) break;  // not writing yet (another write holds the input), or done
      Duration held(steadyNowNs() - began);
      if (held >= heldNote) {
        KLOG("[CODEX][APP-SERVER] stdin write held for {} bytes={}", base::goDuration(heldNote), line.size());
        break;
      }
      Duration more = heldNote - held;
      if (waited + more >= limit) break;
      result = shared->result.receiveFor(more);
      waited += more;
      if (result) break;
    }
    if (!result) result = shared->result.receiveFor(limit - waited);
  }
  if (!result) {
    shared->abandoned = true;
    for (;;) {
      if (auto r = shared->result.receiveFor(Duration(gPollNs.load()))) {
        result = std::move(*r);
        break;
      }
      int64_t began = writeStartedAt_.load();
      if (began != 0 && steadyNowNs() - began >= stall.count()) {
        bool expected = false;
        if (stdinWedged_.compare_exchange_strong(expected, true)) {
          KLOG("[CODEX][APP-SERVER] stdin write stalled for {} bytes={} pid={}; killing the app-server (it is "
               "relaunched on the next turn)",
               base::goDuration(stall), line.size(), processID());
          killTree();
          // Closing a pipe another task is blocked writing to can block; do it aside.
          base::startDetachedOrLog("[CODEX][APP-SERVER]", "closing the engine's input", [self] {
            std::lock_guard lock(self->writeMu_);
            if (self->stdinFd_ && *self->stdinFd_ >= 0) {
              ::close(*self->stdinFd_);
              *self->stdinFd_ = -1;
            }
          });
        }
        return base::fail(base::Error(kCodexEngineStoppedText, "engine_stopped"));
      }
      if (stdinWedged_) return base::fail(base::Error(kCodexEngineStoppedText, "engine_stopped"));
    }
  }
  if (*result) {
    KLOG("[CODEX][APP-SERVER] stdin write ok bytes={}", line.size());
    return {};
  }
  // A write that broke because the wedged engine was killed reads as that shutdown.
  if (stdinWedged_) return base::fail(base::Error(kCodexEngineStoppedText, "engine_stopped"));
  if (result->error().kind() == "abandoned") {
    KLOG("[CODEX][APP-SERVER] stdin write not sent bytes={}: another write held stdin for {}", line.size(),
         base::goDuration(limit));
    return base::fail("timed out waiting to write to the codex app-server");
  }
  // A pipe that refused a write never takes another: the engine is dead to us.
  if (result->error().kind() != "engine_stopped") writeFailed_ = true;
  KLOG("[CODEX][APP-SERVER] stdin write failed bytes={} error={}", line.size(), result->error().text());
  return base::fail(result->error());
}

void codexAppServerClient::collectStderr(base::UniqueFd fd) {
  // Lines are cut for the log rather than ending the collector: a long error line must
  // not hide the exit that follows.
  std::string current;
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      if (current.size() < kStderrLineLogCap) current += buf[i];
    }
  }
  finish();
  stderrDone_->fire();
}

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
  if (int64_t killed = killedAtNs_.load(); killed != 0)
    until = std::min(until, std::chrono::system_clock::time_point(std::chrono::nanoseconds(killed)));
  if (size_t n = removeCodexShellSnapshots(codexHome_, threads, spawnedAt_, until))
    KLOG("[CODEX][APP-SERVER] removed {} shell snapshot(s) left by pid={}", n, cmd_->pid());
  waitDone_->fire();
}

void codexAppServerClient::noteThreadRun(const std::string& thread) {
  // The chat's own threads and its child agents': a handful; the bound only caps memory.
  constexpr size_t kMaxThreads = 1024;
  if (thread.empty()) return;
  std::lock_guard lock(threadsRunMu_);
  if (threadsRun_.size() < kMaxThreads) threadsRun_.insert(thread);
}

void codexAppServerClient::drainNotifications() {
  while (notifications_.tryReceive()) {
  }
}

void codexAppServerClient::setActiveTurn(const std::string& thread, const std::string& turn) {
  std::unique_lock lock(activeTurnMu_);
  activeThreadID_ = base::trimSpaceCopy(thread);
  activeTurnID_ = base::trimSpaceCopy(turn);
}

void codexAppServerClient::clearActiveTurn() {
  std::unique_lock lock(activeTurnMu_);
  activeTurnID_.clear();
}

std::pair<std::string, std::string> codexAppServerClient::activeTurn() {
  std::shared_lock lock(activeTurnMu_);
  return {activeThreadID_, activeTurnID_};
}

void codexAppServerClient::captureActiveTurnNotification(const std::string& method, const base::Json& params) {
  if (method != "turn/started") return;
  std::string turn = codexAppServerTurnID(params);
  if (turn.empty()) return;
  std::string named = namedThread(params);
  std::string thread;
  {
    std::shared_lock lock(activeTurnMu_);
    if (!activeThreadID_.empty() && !named.empty() && activeThreadID_ != named) return;  // a child agent's turn
    thread = !named.empty() ? named : activeThreadID_;
  }
  if (thread.empty()) {
    if (auto s = session_.lock()) {
      std::lock_guard lock(s->mu);
      thread = base::trimSpaceCopy(s->codexThreadID);
    }
  }
  if (thread.empty()) return;
  setActiveTurn(thread, turn);
}

base::Status codexAppServerClient::interruptActiveTurn(std::chrono::milliseconds timeout) {
  auto [thread, turn] = activeTurn();
  if (thread.empty() || turn.empty()) return {};
  base::Json params = {{"threadId", thread}, {"turnId", turn}};
  auto r = sendRequestWithTimeout("turn/interrupt", params, timeout);
  if (!r) return base::fail(r.error());
  return {};
}

void codexAppServerClient::rememberRecoveredTurn(const std::string& thread, const std::string& turn) {
  if (base::trimSpace(thread).empty() || base::trimSpace(turn).empty()) return;
  codexRecoveredTurnKey key{base::trimSpaceCopy(thread), base::trimSpaceCopy(turn)};
  std::unique_lock lock(activeTurnMu_);
  if (recoveredTurns_.count(key)) return;
  if (recoveredTurnOrder_.size() >= 128) {
    recoveredTurns_.erase(recoveredTurnOrder_.front());
    recoveredTurnOrder_.erase(recoveredTurnOrder_.begin());
  }
  recoveredTurns_.insert(key);
  recoveredTurnOrder_.push_back(key);
}

bool codexAppServerClient::isRecoveredTurnNotification(const base::Json& params) {
  std::string turn = codexAppServerTurnID(params);
  if (turn.empty()) return false;
  std::shared_lock lock(activeTurnMu_);
  if (recoveredTurns_.empty()) return false;
  std::string thread = namedThread(params);
  if (thread.empty()) thread = activeThreadID_;
  return recoveredTurns_.count({thread, turn}) > 0;
}

void codexAppServerClient::startTurnWatch(const std::shared_ptr<base::OneShotEvent>& kill) {
  if (!kill) return;
  stopTurnWatch();
  auto done = std::make_shared<base::OneShotEvent>();
  {
    std::lock_guard lock(turnWatchMu_);
    turnWatchDone_ = done;
  }
  std::weak_ptr<codexAppServerClient> weak = weak_from_this();
  auto waitDone = waitDone_;
  base::startDetachedOrLog("[CODEX][APP-SERVER]", "the turn's stop watch", [weak, kill, done, waitDone] {
    for (;;) {
      if (waitDone->fired() || done->fired()) return;
      if (kill->waitFor(50ms)) break;
    }
    auto c = weak.lock();
    if (!c) return;
    (void)c->interruptActiveTurn(1500ms);
    if (!waitDone->waitFor(500ms)) c->killTree();
  });
}

void codexAppServerClient::stopTurnWatch() {
  std::shared_ptr<base::OneShotEvent> done;
  {
    std::lock_guard lock(turnWatchMu_);
    done = std::move(turnWatchDone_);
    turnWatchDone_.reset();
  }
  if (done) done->fire();
}

void codexAppServerClient::killTree() {
  int64_t unset = 0;
  (void)killedAtNs_.compare_exchange_strong(
      unset, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  killed_ = true;
  (void)claude::killProcessTreeOnce(cmd_, "CODEX][APP-SERVER");
}

void codexAppServerClient::kill() { killTree(); }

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
    if (s->codexClient.get() == static_cast<session::CodexEngineClient*>(this)) {
      s->codexClient.reset();
      s->codexPersistentRunning = false;
    }
    s->running = false;
  });
}

codexAppServerClient::Duration codexAppServerClient::inputHeldFor() const {
  int64_t began = writeStartedAt_.load();
  if (began == 0) return Duration(0);
  return Duration(std::max<int64_t>(steadyNowNs() - began, 0));
}

bool codexAppServerClient::isAlive() {
  // An engine nobody reads, that refused a write or that we killed answers nothing more,
  // even while its process lingers.
  return cmd_ && !waitDone_->fired() && !readDone_->fired() && !killed_ && !writeFailed_ && !stdinWedged_;
}

void codexAppServerClient::waitForStreamEnd(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  readDone_->waitFor(limit);
  if (readDone_->fired() && readErr_) return;
  waitDone_->waitFor(std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 0ns));
}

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
  if (!stderrDone_->waitFor(500ms)) return "";
  std::vector<std::string> lines;
  {
    std::lock_guard lock(stderrMu_);
    lines = stderrLines_;
  }
  return codexStartupFailureDetail(lines);
}

std::string codexAppServerClient::kavrinoMCPName() {
  std::lock_guard lock(mcpStartupMu_);
  return base::trimSpace(kavrinoServerName_).empty() ? "kavrino" : kavrinoServerName_;
}

void codexAppServerClient::setKavrinoServerName(const std::string& name) {
  std::lock_guard lock(mcpStartupMu_);
  kavrinoServerName_ = name;
}

void codexAppServerClient::setApprovedMCPServers(std::set<std::string> names) {
  mcpStartupRecorder_.setApprovedServers(names);
  std::lock_guard lock(mcpStartupMu_);
  approvedMCPServers_ = std::move(names);
}

void codexAppServerClient::recordMCPStartupStatus(const std::string& method, const base::Json& params) {
  mcpStartupRecorder_.record(method, params);
}

void codexAppServerClient::emitPendingMCPStartupFailures(const session::StreamCallback& callback) {
  mcpStartupRecorder_.emitPending(callback);
}

int codexAppServerClient::unapprovedMCPCount() { return mcpStartupRecorder_.unapprovedCount(); }

std::set<std::string> codexAppServerClient::approvedMCPServers() {
  std::lock_guard lock(mcpStartupMu_);
  return approvedMCPServers_;
}

std::set<std::string> codexAppServerClient::mcpStartupServers() {
  std::lock_guard lock(mcpStartupMu_);
  return mcpStartupServers_;
}

}  // namespace kavrino::codex
