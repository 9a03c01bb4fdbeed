/*
 * Sends JSON messages to the engine's stdin and pairs its responses with the callers waiting for
 * them. A request registers a one-slot channel under its id in pending_, is written as one line by
 * a detached task, and is then polled until an answer, the end of output, the exit of the process
 * or the deadline ends the wait. A response and a timeout compete to remove the entry under
 * pendingMu_, so only one of them settles the call. Writes take turns on writeMu_, and
 * writeStartedAt_ shows other tasks how long the current one has held the input.
 */
#include "codex/app_server_client.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/app_server_detail.h"
#include "codex/supervision/engine_errors.h"

namespace kavrino::codex {

using namespace std::chrono_literals;
using app_server_detail::debugKeys;
using app_server_detail::quote;

namespace {

// Nanosecond counts in atomics, so they can be changed while writes are in progress. A write loads
// the stall bound once at its start but reads the poll interval afresh on each round.
std::atomic<int64_t> gStallNs{std::chrono::nanoseconds(15s).count()};
std::atomic<int64_t> gPollNs{std::chrono::nanoseconds(25ms).count()};

int64_t steadyNowNs() { return base::clock().steadyNow().time_since_epoch().count(); }

// Gives the text under which pending_ is keyed. Requests go out with integer ids, so 7, 7.0 and
// "7" coming back all become "7" and find the same entry.
std::string idText(const base::Json& id) {
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  if (id.is_number_float()) return std::to_string(static_cast<int64_t>(id.get<double>()));
  if (id.is_string()) return id.get<std::string>();
  return base::dumpJson(id);
}

// The engine's errors name the user's paths and values and carry colour.
std::string engineErrForLog(const base::Error& e) { return supervision::codexEngineErrForLog(&e); }

}  // namespace

void codexAppServerClient::setWriteStallBoundsForTesting(Duration stall, Duration poll) {
  gStallNs = stall.count();
  gPollNs = poll.count();
}

// Keeps a spent notification for reuse if its line was at most 64 KiB, the reader is still running
// and fewer than 1024 are held. Otherwise it is moved into a local, so its memory is released on
// return and after the lock is dropped.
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

// Blocks only while a turn is active: the queue is then retried every 2 ms until there is room,
// and false comes back if output has ended meanwhile. Without an active turn, the oldest entry
// makes way for the new one.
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

// Precondition: m has an "id" member, because indexing a const object with a missing key is
// undefined. If both result and error are present, the requester sees the error.
void codexAppServerClient::handleResponse(const base::Json& m) {
  std::string id = idText(m["id"]);
  codexAppServerResponse r;
  if (auto it = m.find("result"); it != m.end()) r.Result = *it;
  // An empty error object counts as no error. One such as {"code": 5} yields "unknown app-server
  // error" with code 5.
  if (auto it = m.find("error"); it != m.end() && it->is_object() && !it->empty()) {
    std::string text;
    if (auto msg = it->find("message"); msg != it->end() && msg->is_string()) text = base::trimSpaceCopy(msg->get<std::string>());
    base::Error e(text.empty() ? "unknown app-server error" : text);
    if (auto code = it->find("code"); code != it->end() && code->is_number_integer()) e.withCode(code->get<int>());
    r.Error = e;
  }
  // Both texts must be built before r is moved into the channel below.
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

// Refuses a request made by the engine, echoing its id so that the engine can match the refusal. A
// message with an empty method gets no answer.
void codexAppServerClient::handleServerRequest(const std::string& method, const base::Json& m) {
  if (method.empty()) return;
  KLOG("[CODEX][APP-SERVER] unsupported server request method={} id={}", quote(method), base::dumpJson(m["id"]));
  base::Json answer = base::Json::object();
  answer["id"] = m["id"];
  answer["error"] = {{"code", -32601}, {"message", "Unsupported server request: " + method}};
  // The answer's own task: the reader must not wait behind a stalled write.
  std::weak_ptr<codexAppServerClient> weak = weak_from_this();
  // The task holds only a weak reference, so a waiting answer does not keep the client alive; if
  // the client is gone first, the answer is dropped.
  base::startDetachedOrLog("[CODEX][APP-SERVER]", "an answer to the engine", [weak, answer] {
    if (auto c = weak.lock()) (void)c->writeJSON(answer);
  });
}

// Requesters still waiting find their entry gone and their channel empty, and report that the
// app-server closed.
void codexAppServerClient::closeAllPending() {
  std::lock_guard lock(pendingMu_);
  for (auto& [id, q] : pending_) q->close();
  pending_.clear();
}

base::Result<base::Json> codexAppServerClient::sendRequest(const std::string& method, const base::Json& params) {
  return sendRequestWithTimeout(method, params, 20s);
}

// Returns the result object, or null when the result is some other JSON type. The timeout bounds
// the write and then, afresh, the wait for the answer, so a call can last longer than the timeout
// alone.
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
    // Registration comes before the write because the answer may be read before the write call
    // returns; without an entry it would be logged as unrequested and lost.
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
    // Waits at most 20 ms at a time, so that the end of output and the exit of the process are
    // noticed between slices. Past the deadline the slice is zero, which still allows one last
    // look at the channel.
    auto slice = std::clamp<Duration>(deadline - Clock::now(), Duration(0), 20ms);
    if (auto r = q->receiveFor(slice)) return answered(*r);
    bool gone;
    {
      std::lock_guard lock(pendingMu_);
      gone = !pending_.count(key);
    }
    // Someone else removed the entry: either a response was queued first, or the pending requests
    // were closed with nothing queued. The helper tells the two apart.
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
      // waitErr_ is read only after waitDone_ has fired.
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
      // Nothing to erase means that a response or a close got in after the last receive, so a late
      // answer is still returned instead of a timeout.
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

// Writes one line through a detached task, so a full pipe blocks that task and not the caller for
// good. A limit that is zero, negative or above the stall bound becomes the stall bound. Passing
// the limit does not end the call by itself: the caller then waits until the task reports or the
// write holding the input is declared stalled.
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
  // The task holds a strong reference: the client, its mutex and the descriptor must outlive a
  // blocked write.
  auto writer = base::startDetached("codex stdin write", [self, shared, line] {
    std::lock_guard lock(self->writeMu_);
    // Checked only once the lock is held and before the first byte, so an abandoned message is
    // either sent as a whole attempt or not begun; giving up cannot cut a line in half.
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
    // Stamped only after the lock is taken, so time spent queueing behind another write is not
    // counted. Zero means that no write is in progress.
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
      // For example, with a 15 s limit and a task that took the input 30 ms after the call, held
      // is about 220 ms at the first check. Another 30 ms is waited, waited becomes 280 ms, and
      // the final receive gets the remaining 14.72 s.
      Duration more = heldNote - held;
      if (waited + more >= limit) break;
      result = shared->result.receiveFor(more);
      waited += more;
      if (result) break;
    }
    if (!result) result = shared->result.receiveFor(limit - waited);
  }
  if (!result) {
    // Stops the task only if it has not yet got past its check. A write already under way runs on,
    // and its real result is still collected below, so a line that did go out is not reported as
    // unsent.
    shared->abandoned = true;
    for (;;) {
      if (auto r = shared->result.receiveFor(Duration(gPollNs.load()))) {
        result = std::move(*r);
        break;
      }
      int64_t began = writeStartedAt_.load();
      // The stamp may belong to another caller's write that this one is queued behind; that
      // write's age decides the stall, not the length of this call.
      if (began != 0 && steadyNowNs() - began >= stall.count()) {
        bool expected = false;
        // Several callers may see the same stall; the exchange lets just one of them kill the
        // engine and close the input, and the others return the same error.
        if (stdinWedged_.compare_exchange_strong(expected, true)) {
          KLOG("[CODEX][APP-SERVER] stdin write stalled for {} bytes={} pid={}; killing the app-server (it is "
               "relaunched on the next turn)",
               base::goDuration(stall), line.size(), processID());
          killTree();
          // Closing a pipe another task is blocked writing to can block; do it aside.
          base::startDetachedOrLog("[CODEX][APP-SERVER]", "closing the engine's input", [self] {
            // The blocked writer owns this lock until its write ends, so the descriptor is not
            // closed, and its number not reused, under a write in progress.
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
  // Nothing was written, so the pipe is not marked as failed and later writes may still succeed.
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

void codexAppServerClient::drainNotifications() {
  while (notifications_.tryReceive()) {
  }
}

// Age of the write now holding the input, or zero when there is none. A write that is merely
// waiting for its turn does not count.
codexAppServerClient::Duration codexAppServerClient::inputHeldFor() const {
  int64_t began = writeStartedAt_.load();
  if (began == 0) return Duration(0);
  return Duration(std::max<int64_t>(steadyNowNs() - began, 0));
}

}  // namespace kavrino::codex
