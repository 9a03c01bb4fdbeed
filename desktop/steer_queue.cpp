/*
 * Takes steering input for a running chat turn, queues it per chat and answers it over the
 * connection. dispatchSteer puts a request in its chat's queue and starts a worker thread when the
 * chat has none; the worker takes items in order, tries the engine until it accepts or the window
 * closes, and sends the result. The worker map is guarded by steerWorkersMu and a queue by its
 * worker's mu, taken in that order. Shutdown fires steerStop first; steerDone follows once the map
 * is empty, and waitForSteerWorkers waits for that.
 */
#include "desktop/steer_queue.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/run_prompt.h"
#include "claude/steering.h"
#include "codex/app_server_client.h"
#include "codex/launch.h"
#include "agentenv/playtest_pref.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_conn.h"

namespace kavrino::desktop {

using desktopwire::InferenceRequest;
using desktopwire::StreamMessage;

namespace {

std::mutex gSteerEngineMu;
SteerEngine gSteerEngine;  // guarded by gSteerEngineMu; empty: the engines

// How long a write has been holding the chat's Codex engine input; zero when none.
std::chrono::nanoseconds codexInputHeldFor(session::ClaudeSession& s) {
  session::CodexEngineClientPtr client;
  {
    // Only the pointer is copied under the lock; the client is asked after release, kept alive by
    // the shared pointer.
    std::lock_guard lock(s.mu);
    client = s.codexClient;
  }
  auto app = std::dynamic_pointer_cast<codex::codexAppServerClient>(client);
  // A missing client, or one of another type, makes the cast null and counts as not held.
  return app ? std::chrono::duration_cast<std::chrono::nanoseconds>(app->inputHeldFor()) : std::chrono::nanoseconds(0);
}

std::string sessionProvider(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.provider;
}

// The fields an answer needs; everything else (text, images) is dropped at queueing.
InferenceRequest strippedSteer(const InferenceRequest& req) {
  // Starts from a default request, so a field added to InferenceRequest is dropped until it is
  // copied here.
  InferenceRequest out;
  out.Type = req.Type;
  out.SessionID = req.SessionID;
  out.Provider = req.Provider;
  out.ClientSentAtMS = req.ClientSentAtMS;
  out.RequestID = req.RequestID;
  out.SteerRejectionSupported = req.SteerRejectionSupported;
  return out;
}

}  // namespace

// processSteer drops this result without an answer, so buildSteerStreamMessage has no reason for
// it.
const base::Error& errSteeringDispatcherStopped() {
  static const base::Error e("steering dispatcher stopped", "steer_dispatcher_stopped");
  return e;
}
// Given to stripped items when the worker reaches them, so this refusal keeps its place in the
// chat's order of answers.
const base::Error& errSteeringQueueFull() {
  static const base::Error e("steering queue is full", "steer_queue_full");
  return e;
}
const base::Error& errSteeringDispatcherBusy() {
  static const base::Error e("steering dispatcher is busy", "steer_dispatch_busy");
  return e;
}

void setSteerEngineForTesting(SteerEngine engine) {
  std::lock_guard lock(gSteerEngineMu);
  gSteerEngine = std::move(engine);
}

base::Status steerSessionPrompt(session::ClaudeSession& s, const InferenceRequest& req) {
  SteerEngine engine;
  {
    std::lock_guard lock(gSteerEngineMu);
    // Copied out so that the lock is not held while the engine runs.
    engine = gSteerEngine;
  }
  if (engine) return engine(s, req);
  if (sessionProvider(s) == "codex") {
    auto r = codex::SteerCodexPrompt(s, req.Prompt, req.Images);
    // Translated to the shared error that the retry loop checks for, so that a finished turn ends
    // the retries.
    if (!r && r.error().kind() == "steer_turn_finished") return base::fail(errSteerTurnAlreadyFinished());
    return r;
  }
  return claude::SteerClaudePrompt(s, req.Prompt, req.Images);
}

// Tries at least once unless stopped or empty, then repeats while the turn may still get ready.
// With a limit of 60 ms and an interval of 25 ms, quick attempts fall near 0, 25 and 50 ms; at 50
// the next would come at 75, past the deadline, so the last error is returned.
base::Status steerSessionPromptWithRetryUntil(const std::function<session::ClaudeSessionPtr()>& lookup,
                                              const std::function<bool()>& processing, std::chrono::nanoseconds limit,
                                              std::chrono::nanoseconds interval,
                                              const std::shared_ptr<base::OneShotEvent>& stop,
                                              const InferenceRequest& req) {
  auto stopped = [&] { return stop && stop->fired(); };
  if (stopped()) return base::fail(errSteeringDispatcherStopped());
  if (base::trimSpace(req.Prompt).empty() && req.Images.empty()) return base::fail("prompt cannot be empty");
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  // A zero or negative interval would make the loop spin without a pause.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::milliseconds(25);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool waiting = false;

  while (!stopped()) {
    base::Error err;
    // Looked up again on each round, since the session may appear or be replaced while the steer
    // waits.
    if (session::ClaudeSessionPtr session = lookup()) {
      session->MarkActive();
      auto st = steerSessionPrompt(*session, req);
      if (st) return {};
      if (!isTransientSteeringReadinessError(&st.error())) return st;
      err = st.error();
    } else {
      err = base::Error("No active session for steering");
    }
    // Waiting cannot bring a finished turn back, so this ends the loop even though the error
    // counts as transient.
    if (err.is(errSteerTurnAlreadyFinished())) return base::fail(err);
    // With no turn being processed there is nothing that could get ready.
    if (!processing()) return base::fail(err);
    if (std::chrono::steady_clock::now() + interval > deadline) return base::fail(err);
    // Once per steer, not per attempt: from here its answer, and every steer queued behind
    // it, may wait the whole window.
    if (!waiting) {
      waiting = true;
      KTRACE("[STEER] Steer for session {} waits for its turn to get ready: {}", req.SessionID, err.text());
    }
    // Waiting on the stop event lets a shutdown cut the pause short; without an event it is a
    // plain sleep.
    bool fired = stop ? stop->waitFor(interval) : (std::this_thread::sleep_for(interval), false);
    if (fired) return base::fail(errSteeringDispatcherStopped());
  }
  return base::fail(errSteeringDispatcherStopped());
}

StreamMessage buildSteerStreamMessage(const base::Error* err, bool processing, const InferenceRequest& req) {
  StreamMessage m;
  m.Type = err ? "steer_rejected" : "steer_accepted";
  m.SessionID = req.SessionID;
  m.ClientSentAtMS = req.ClientSentAtMS;
  m.RequestID = req.RequestID;
  m.SessionProcessing = processing;
  // An accepted steer leaves Error, Reason and QueueForNextTurn at their defaults.
  if (!err) return m;
  m.Error = err->text();
  if (isTransientSteeringReadinessError(err)) {
    m.Reason = "no_active_parent_turn";
  } else if (err->is(errSteeringQueueFull())) {
    m.Reason = "steer_queue_full";
  } else if (err->is(errSteeringDispatcherBusy())) {
    m.Reason = "steer_dispatch_busy";
  } else {
    // An error that none of the branches above matches also leaves QueueForNextTurn false, unlike
    // the named reasons.
    m.Reason = "steer_rejected";
  }
  // The application sends the input again with the next prompt.
  m.QueueForNextTurn = m.Reason != "steer_rejected";
  return m;
}

std::optional<StreamMessage> steerStreamMessageForRequest(const base::Error* err, bool processing,
                                                          const InferenceRequest& req) {
  if (req.SteerRejectionSupported) return buildSteerStreamMessage(err, processing, req);
  // A sender without rejection support hears nothing on success and gets a plain "error" message
  // on failure.
  if (!err) return std::nullopt;
  StreamMessage m;
  m.Type = "error";
  m.SessionID = req.SessionID;
  m.Error = err->text();
  return m;
}

// ---- wsConn: queue and workers.

void wsConn::dispatchSteer(InferenceRequest req) {
  if (steerStop->fired()) return;
  // The trimmed ID is the key of the worker map, so " a " and "a" share one queue, and it is also
  // the ID sent back.
  req.SessionID = base::trimSpaceCopy(req.SessionID);
  // A Codex engine whose input a write holds takes nothing until that write ends or the
  // engine is shut down for it: a steer queued behind it would wait that long for nothing.
  if (session::ClaudeSessionPtr s = agentenv::sessionManager().Get(req.SessionID); s && sessionProvider(*s) == "codex") {
    if (auto held = codexInputHeldFor(*s); held >= kSteerInputHeldLimit) {
      KLOG("[STEER] Refusing steer for session {}: a write has held the engine's input for {}", req.SessionID,
           base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(held)));
      rejectSteerDispatch(errSteeringDispatcherBusy(), req);
      return;
    }
  }
  // enqueueSteer moves from req only when it queues it whole, so the busy and overloaded cases
  // below can still read it.
  auto [result, worker] = enqueueSteer(req.SessionID, req);
  switch (result) {
    case SteerEnqueueResult::queuedOnNewWorker:
      // The captured shared pointer keeps the connection alive while the worker runs. If the
      // thread cannot start, the draining loop's last call finds the queue empty and takes the
      // worker out of the map, so a later steer can create a new one.
      if (!base::startDetachedOrLog("[STEER]", "steering worker",
                                    [self = shared_from_this(), worker] { self->runSteerSessionWorker(worker); })) {
        // Nobody would serve the queue: what it holds is answered as busy.
        while (auto item = nextSteerQueueItem(worker)) rejectSteerDispatch(errSteeringDispatcherBusy(), item->req);
      }
      break;
    case SteerEnqueueResult::queued:
    case SteerEnqueueResult::stopped:
      break;
    case SteerEnqueueResult::busy:
      rejectSteerDispatch(errSteeringDispatcherBusy(), req);
      break;
    case SteerEnqueueResult::overloaded:
      KLOG("[STEER] Closing overloaded connection: session {} has {} queued steering requests", req.SessionID,
           kMaxSteerQueueItems);
      // Stopping comes before the close, so items still queued are dropped without an answer.
      stopSteerWorkers();
      // No closing handshake: the read loop fails and the disconnect clean-up runs.
      if (conn_) (void)conn_->closeNetwork();
      break;
  }
}

std::pair<SteerEnqueueResult, std::shared_ptr<steerSessionWorker>> wsConn::enqueueSteer(const std::string& chatID,
                                                                                         InferenceRequest& req) {
  std::lock_guard lock(steerWorkersMu);
  // Checked under the lock, so no worker joins the map once stopSteerWorkers has held that lock.
  if (steerStop->fired()) return {SteerEnqueueResult::stopped, nullptr};
  bool created = false;
  std::shared_ptr<steerSessionWorker> worker;
  if (auto it = steerWorkers.find(chatID); it != steerWorkers.end()) {
    worker = it->second;
  } else {
    // The limit counts chats with a live worker; a chat that already has one is not refused here.
    if (steerWorkers.size() >= kMaxSteerWorkers) return {SteerEnqueueResult::busy, nullptr};
    worker = std::make_shared<steerSessionWorker>(chatID);
    steerWorkers.emplace(chatID, worker);
    created = true;
  }
  std::lock_guard workerLock(worker->mu);
  if (worker->queue.size() >= kMaxSteerQueueItems) return {SteerEnqueueResult::overloaded, nullptr};
  // Bounds the memory held by prompts and images. If the limit were 2, a third waiting steer would
  // be stored stripped and refused later; once a whole one is taken out, the next arrival is
  // stored whole again.
  if (worker->fullPayloadCount < kMaxSteerFullPayloads) {
    worker->queue.push_back(steerQueueItem{std::move(req), false});
    ++worker->fullPayloadCount;
  } else {
    worker->queue.push_back(steerQueueItem{strippedSteer(req), true});
  }
  return {created ? SteerEnqueueResult::queuedOnNewWorker : SteerEnqueueResult::queued, worker};
}

void wsConn::runSteerSessionWorker(const std::shared_ptr<steerSessionWorker>& worker) {
  try {
    while (!steerStop->fired()) {
      std::optional<steerQueueItem> item = nextSteerQueueItem(worker);
      if (!item) break;
      processSteerQueueItem(*item);
    }
  } catch (const std::exception& e) {
    KLOG("[STEER] Steering worker for session {} failed: {}", worker->sessionID, e.what());
  } catch (...) {
    KLOG("[STEER] Steering worker for session {} failed", worker->sessionID);
  }
  // Needed after a stop or an exception, when the worker is still in the map; after a drained
  // queue it finds nothing to remove.
  unregisterSteerSessionWorker(worker);
}

std::optional<steerQueueItem> wsConn::nextSteerQueueItem(const std::shared_ptr<steerSessionWorker>& worker) {
  std::lock_guard lock(steerWorkersMu);
  std::lock_guard workerLock(worker->mu);
  if (worker->queue.empty()) {
    // Decided under both locks, so enqueueSteer never appends to a worker that ends.
    auto it = steerWorkers.find(worker->sessionID);
    // The pointer is compared as well, since the chat may by now have a newer worker under the
    // same ID.
    if (it != steerWorkers.end() && it->second == worker) steerWorkers.erase(it);
    maybeCloseSteerDoneLocked();
    return std::nullopt;
  }
  steerQueueItem item = std::move(worker->queue.front());
  worker->queue.pop_front();
  // Lowered when the item is taken, so the steer being processed no longer counts towards the
  // limit.
  if (!item.rejectQueueFull) --worker->fullPayloadCount;
  return item;
}

void wsConn::unregisterSteerSessionWorker(const std::shared_ptr<steerSessionWorker>& worker) {
  std::lock_guard lock(steerWorkersMu);
  {
    std::lock_guard workerLock(worker->mu);
    auto it = steerWorkers.find(worker->sessionID);
    if (it != steerWorkers.end() && it->second == worker) steerWorkers.erase(it);
  }
  maybeCloseSteerDoneLocked();
}

// The caller must hold steerWorkersMu. An empty map alone only means that no chat is steering, so
// the stop must have fired too.
void wsConn::maybeCloseSteerDoneLocked() {
  if (steerWorkers.empty() && steerStop->fired()) steerDone->fire();
}

void wsConn::stopSteerWorkers() {
  steerStop->fire();
  std::lock_guard lock(steerWorkersMu);
  // With no workers left, none would fire steerDone on its way out, so it is done here.
  maybeCloseSteerDoneLocked();
}

// Returns true only after stopSteerWorkers, because steerDone does not fire before the stop. On a
// timeout the workers are left running.
bool wsConn::waitForSteerWorkers(std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) limit = kSteerWorkerWait;
  if (steerDone->waitFor(limit)) return true;
  KLOG("[STEER] Timed out waiting for steering dispatchers to stop");
  return false;
}

// ---- wsConn: attempts and answers.

void wsConn::processSteerQueueItem(const steerQueueItem& item) {
  if (steerStop->fired()) return;
  if (item.rejectQueueFull) {
    rejectSteerDispatch(errSteeringQueueFull(), item.req);
    return;
  }
  processSteer(item.req);
}

void wsConn::processSteer(const InferenceRequest& req) {
  const std::string chatID = req.SessionID;
  // Passing steerStop lets a shutdown end the retry wait early.
  auto st = steerSessionPromptWithRetryUntil([&chatID] { return agentenv::sessionManager().Get(chatID); },
                                             [this, &chatID] { return isProcessing(chatID); }, kSteerRetryWindow,
                                             kSteerRetryInterval, steerStop, req);
  if (!st && st.error().is(errSteeringDispatcherStopped())) return;
  // Recorded only for an accepted steer; if recording fails it is logged and the steer still
  // counts as accepted.
  if (st && agentenv::promptRequestsPlaytest(req.Prompt, {})) {
    if (auto marked = agentenv::MarkSessionPlaytestRequested(chatID); !marked) {
      KLOG("Warning: failed to record steer playtest request: {}", marked.error().text());
    }
  }
  // Read after the attempt, so the answer reports the chat's state now, not when the steer
  // arrived.
  bool processing = isProcessing(chatID);
  const base::Error* err = st ? nullptr : &st.error();
  if (err) {
    std::string engine = req.Provider;
    // The log names the live session's engine and falls back to the request's provider when the
    // session is gone.
    if (session::ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID)) engine = sessionProvider(*s) == "codex" ? "codex" : "claude";
    KLOG("[STEER] Failed to steer {} session {}: {}", engine, chatID, err->text());
  }
  if (auto m = steerStreamMessageForRequest(err, processing, req)) sendSteerResponse(*m);
}

void wsConn::rejectSteerDispatch(const base::Error& err, const InferenceRequest& req) {
  if (steerStop->fired()) return;
  bool processing = isProcessing(req.SessionID);
  if (auto m = steerStreamMessageForRequest(&err, processing, req)) sendSteerResponse(*m);
}

void wsConn::sendSteerResponse(const StreamMessage& m) {
  // Checked again here because the stop may have fired while the answer was being built.
  if (steerStop->fired()) return;
  send(m);
}

}  // namespace kavrino::desktop
