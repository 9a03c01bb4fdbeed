// Steering: further user input added to a chat's running turn. The connection's reading
// task only queues a "steer" request; one worker task per chat and connection hands the
// chat's requests, in order, to the chat's engine, retries while the turn is still
// getting ready, and answers each one.
//
// Limits per connection: 32 chats with a worker; per chat 8 queued requests that keep
// their content (later ones keep only what their answer needs) and 128 queued requests
// in all, beyond which the connection is closed so the application reconnects.
//
// Threading: the reading task queues while the chat's worker drains; a worker's mu guards
// its queue and counts.
//
// Lock order: wsConn::steerWorkersMu before a worker's mu; neither is held while an
// engine is called or a reply is written.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "agentenv/steer_errors.h"
#include "base/sync.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::desktop {

using agentenv::errSteerTurnAlreadyFinished;        // agentenv/steer_errors.h
using agentenv::isTransientSteeringReadinessError;  // agentenv/steer_errors.h

inline constexpr size_t kMaxSteerWorkers = 32;
inline constexpr size_t kMaxSteerQueueItems = 128;
inline constexpr int kMaxSteerFullPayloads = 8;
inline constexpr std::chrono::seconds kSteerRetryWindow{30};
// A steer for a Codex chat whose engine input a write has held this long is refused at
// once (a healthy write takes microseconds; a wedged one is given 15 s).
inline constexpr std::chrono::milliseconds kSteerInputHeldLimit{250};
inline constexpr std::chrono::milliseconds kSteerRetryInterval{75};
inline constexpr std::chrono::seconds kSteerWorkerWait{2};

struct steerQueueItem {
  desktopwire::InferenceRequest req;
  // Past the full-payload limit only the fields of the answer are kept, and the item is
  // answered with errSteeringQueueFull without being attempted.
  bool rejectQueueFull = false;
};

struct steerSessionWorker {
  explicit steerSessionWorker(std::string id) : sessionID(std::move(id)) {}
  const std::string sessionID;
  std::mutex mu;
  std::deque<steerQueueItem> queue;  // guarded by mu
  int fullPayloadCount = 0;          // guarded by mu
};

enum class SteerEnqueueResult { queued, queuedOnNewWorker, stopped, busy, overloaded };

const base::Error& errSteeringDispatcherStopped();  // "steering dispatcher stopped"
const base::Error& errSteeringQueueFull();          // "steering queue is full"
const base::Error& errSteeringDispatcherBusy();     // "steering dispatcher is busy"

// Hands the request's text and images to the session's engine: Codex sessions to the
// Codex engine, every other to the Claude engine.
base::Status steerSessionPrompt(session::ClaudeSession& s, const desktopwire::InferenceRequest& req);

// Steers, retrying readiness errors every interval (25 ms when not positive) while the
// chat is processing, until limit (negative counts as 0) or until stop fires
// (errSteeringDispatcherStopped).
base::Status steerSessionPromptWithRetryUntil(const std::function<session::ClaudeSessionPtr()>& lookup,
                                              const std::function<bool()>& processing, std::chrono::nanoseconds limit,
                                              std::chrono::nanoseconds interval,
                                              const std::shared_ptr<base::OneShotEvent>& stop,
                                              const desktopwire::InferenceRequest& req);

// The answer to a steer: the steer_accepted/steer_rejected reply when the application
// understands it, else an "error" for a failure and nothing for a success.
std::optional<desktopwire::StreamMessage> steerStreamMessageForRequest(const base::Error* err, bool processing,
                                                                       const desktopwire::InferenceRequest& req);
desktopwire::StreamMessage buildSteerStreamMessage(const base::Error* err, bool processing,
                                                   const desktopwire::InferenceRequest& req);

// Replaces the engine call of steerSessionPrompt in tests; nullptr restores it.
using SteerEngine = std::function<base::Status(session::ClaudeSession&, const desktopwire::InferenceRequest&)>;
void setSteerEngineForTesting(SteerEngine engine);

}  // namespace kavrino::desktop
