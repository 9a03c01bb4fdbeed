// The desktop application's WebSocket at "/ws": accepting the connection, the read loop,
// the steps every request passes, dispatch by type, and clean-up when the active
// connection ends. One task per connection reads and handles messages one after another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/http.h"
#include "base/sync.h"
#include "desktop/write_path.h"
#include "internal/desktopwire/latency_trace.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

// Always held by std::shared_ptr (handleWebSocket makes it): a turn or a steering worker
// that outlives the read loop keeps its connection record alive.
class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  wsConn(WebSocketPtr conn, bool authenticated);

  const WebSocketPtr& conn() const { return conn_; }
  bool authenticated() const { return authenticated_; }

  void handleMessage(std::string_view frame, std::chrono::steady_clock::time_point receivedAt);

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

  // The latency trace of the request being handled; read by its handler on this task.
  const desktopwire::LatencyTracePtr& requestLatencyTrace() const { return latencyTrace_; }

  void warmCachesOnce(const std::string& key, const std::string& reason);
  void removeSessionTracking(const std::string& chatID);

 private:
  // A failure that escaped a handler: the chat (if any) is told and its mark cleared.
  void answerHandlerFailure(const std::string& what, const std::string& label, const std::string& chatID);

  WebSocketPtr conn_;
  bool authenticated_;
  std::mutex cacheWarmMu_;
  bool cacheWarmed_ = false;  // guarded by cacheWarmMu_
  desktopwire::LatencyTracePtr latencyTrace_;  // the reading task only
};

void handleWebSocket(base::net::ResponseWriter& w, base::net::Request& r);

void sendError(wsConn& c, const std::string& text);
std::string wsHandlerKind(std::string_view type);
void cleanupSessionsForDisconnectedWebSocket(const WebSocketPtr& conn);

// Handlers of request types whose subsystems register them at start-up. A type without
// a handler answers that it is not available yet.
using RequestHandler = std::function<void(wsConn&, desktopwire::InferenceRequest&)>;
void setRequestHandler(const std::string& type, RequestHandler h);
// The prompt handler: empty type, "compact" and every type without a handler of its own.
void setPromptHandler(RequestHandler h);
// The harness bridge sees every decoded frame first and returns true when it consumed it.
void setHarnessBridge(std::function<bool(std::string_view frame, const std::function<base::Status(std::string_view)>& writer)> bridge);
// Called with true when a desktop application attaches and false when the active one
// leaves (presence, the no-desktop watch).
void setAttachListener(std::function<void(bool attached)> listener);

}  // namespace kavrino::desktop
