// The desktop application's WebSocket at "/ws": accepting the connection, the read loop,
// the steps every request passes, dispatch by type, and clean-up when a connection ends. One task per connection reads and handles messages one after another.
//
// Threading: a wsConn is shared by its reading task, the turn tasks it starts and the
// steer workers; send may run from any of them (writes pass the connection's write lock).
// steerWorkersMu guards the worker table and is taken before any worker's mu;
// cacheWarmMu_ makes the cache warm-up run once; the latency trace is the reading task's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/net/http.h"
#include "base/sync.h"
#include "desktop/steer_queue.h"
#include "desktop/turn_end.h"
#include "agentenv/write_path.h"
#include "internal/desktopwire/latency_trace.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

// The largest message the desktop application may send. Its largest are prompts with
// images: 128 MiB holds sixteen images at the 8 MiB per-image limit, or all 50 at 2.5 MiB
// each, besides the prompt. A longer one is refused with the WebSocket close "message too
// big" (1009) before any of it is kept.
inline constexpr size_t kDesktopMessageMax = 128u << 20;

// A frame as the read loop takes it: its log form, and its request decoded straight from
// the text (desktopwire::decodeInferenceRequest), so that what the message holds while it
// is read is its text and what the request keeps, at most three times its size. The text
// itself is released before this returns, unless the request names a harness type: the
// harness bridge reads its own members from it.
struct ParsedDesktopFrame {
  std::string forLog;
  base::Result<desktopwire::InferenceRequest> request;
  std::string harnessText;
};
ParsedDesktopFrame parseDesktopFrame(std::string&& frame);

// Always held by std::shared_ptr (handleWebSocket makes it): a turn or a steering worker
// that outlives the read loop keeps its connection record alive.
class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  wsConn(agentenv::WebSocketPtr conn, bool authenticated);

  const agentenv::WebSocketPtr& conn() const { return conn_; }
  bool authenticated() const { return authenticated_; }

  // One frame from the read loop.
  void handleMessage(ParsedDesktopFrame&& frame, std::chrono::steady_clock::time_point receivedAt);

  // Encodes and writes; a write error is logged, not returned.
  void send(const desktopwire::StreamMessage& m);
  base::Status safeWrite(std::string_view bytes);

  bool isProcessing(const std::string& chatID);
  bool beginProcessing(const std::string& chatID);
  void endProcessing(const std::string& chatID);
  // A turn's own mark: 0 when the chat is already processing, else a ticket that
  // endProcessingTurn takes, which clears the mark only while it is still that turn's
  // (a mark cleared meanwhile and taken by a newer turn survives the older turn's end).
  uint64_t beginProcessingTurn(const std::string& chatID);
  void endProcessingTurn(const std::string& chatID, uint64_t ticket);
  // A new turn of the chat started on this connection (which then owns the chat's
  // session); null when the chat is already processing.
  TurnPtr beginTurn(const std::string& chatID);
  // The chat's running turn: its ticket and whether this connection started it; nullopt
  // when the chat is not processing.
  struct ProcessingTurn {
    uint64_t ticket = 0;
    bool ownedHere = false;
  };
  std::optional<ProcessingTurn> processingTurn(const std::string& chatID);

  // The latency trace of the request being handled; read by its handler on this task.
  const desktopwire::LatencyTracePtr& requestLatencyTrace() const { return latencyTrace_; }

  void warmCachesOnce(const std::string& key, const std::string& reason);
  void removeSessionTracking(const std::string& chatID);

  // The user's stop of a chat's turn (stop.cpp). Never fails; every stop gets exactly one
  // "stopped": at once when no turn runs or the turn has just ended, else as the running
  // Claude turn's own terminal message (to this connection too when another one started
  // the turn).
  void handleStop(const desktopwire::InferenceRequest& req);

  // An answer to the agent's question or plan (interactive_answers.cpp). True with a
  // request: the dispatcher runs that request as a prompt in place of the answer.
  std::pair<bool, desktopwire::InferenceRequest> handleInteractiveResponse(const desktopwire::InferenceRequest& req);

  // Steering (steer_queue.cpp).
  void dispatchSteer(desktopwire::InferenceRequest req);
  // Takes req's content when it queues it.
  std::pair<SteerEnqueueResult, std::shared_ptr<steerSessionWorker>> enqueueSteer(const std::string& chatID,
                                                                                   desktopwire::InferenceRequest& req);
  void runSteerSessionWorker(const std::shared_ptr<steerSessionWorker>& worker);
  // The next item; none when the queue is empty, and then the worker has left the table.
  std::optional<steerQueueItem> nextSteerQueueItem(const std::shared_ptr<steerSessionWorker>& worker);
  void unregisterSteerSessionWorker(const std::shared_ptr<steerSessionWorker>& worker);
  void stopSteerWorkers();
  // True when every worker ended within limit (2 s when not positive).
  bool waitForSteerWorkers(std::chrono::nanoseconds limit);
  void processSteerQueueItem(const steerQueueItem& item);
  void processSteer(const desktopwire::InferenceRequest& req);
  void rejectSteerDispatch(const base::Error& err, const desktopwire::InferenceRequest& req);
  void sendSteerResponse(const desktopwire::StreamMessage& m);

 private:
  // A failure that escaped a handler: the chat (if any) is told and its mark cleared.
  void recoverHandlerFailure(const std::string& what, const std::string& label, const std::string& chatID);

  // The caller holds steerWorkersMu.
  void maybeCloseSteerDoneLocked();

  agentenv::WebSocketPtr conn_;
  bool authenticated_;
  std::mutex cacheWarmMu_;
  bool cacheWarmed_ = false;  // guarded by cacheWarmMu_

  // Steering: taken before any worker's mu. The two events fire at most once each.
  std::mutex steerWorkersMu;
  std::map<std::string, std::shared_ptr<steerSessionWorker>> steerWorkers;  // guarded by steerWorkersMu
  const std::shared_ptr<base::OneShotEvent> steerStop = std::make_shared<base::OneShotEvent>();
  // Fires when steerStop has fired and no worker is left.
  const std::shared_ptr<base::OneShotEvent> steerDone = std::make_shared<base::OneShotEvent>();
  desktopwire::LatencyTracePtr latencyTrace_;  // the reading task only
};

void handleWebSocket(base::net::ResponseWriter& w, base::net::Request& r);

void sendError(wsConn& c, const std::string& text);
// An "error" message for one chat.
void sendChatError(wsConn& c, const std::string& chatID, const std::string& text);
std::string wsHandlerKind(std::string_view type);
// After connection c ended: with another desktop connection still open, the sessions
// that c prepared are removed; when c was the last one, every session is killed.
void cleanupSessionsForDisconnectedWebSocket(const wsConn& c, bool lastConnection);

// Handlers of request types whose subsystems register them at start-up. A type without
// a handler answers that it is not available yet.
using RequestHandler = std::function<void(wsConn&, desktopwire::InferenceRequest&)>;
void setRequestHandler(const std::string& type, RequestHandler h);
// The prompt handler: empty type, "compact" and every type without a handler of its own.
void setPromptHandler(RequestHandler h);
// Registers "stop" and "steer" (stop.cpp).
void registerTurnControlHandlers();
// The harness bridge sees the text of every frame whose type names a harness message
// first, and returns true when it consumed it; without one such frames go on to the
// dispatch by type. Default: harness::HandleWebSocketMessage; tests swap it.
void setHarnessBridge(std::function<bool(std::string_view message, const std::function<base::Status(std::string_view)>& writer)> bridge);
// Writes to the newest desktop connection that presented the local token, the only kind
// that harness commands may reach; fails when none is attached.
base::Status writeToAuthenticatedDesktop(std::string_view bytes);
// Called with true when a desktop application attaches and false when the active one
// leaves (presence, the no-desktop watch).
void setAttachListener(std::function<void(bool attached)> listener);

}  // namespace kavrino::desktop
