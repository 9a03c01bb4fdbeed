// The service event bridge: one WebSocket to the service's edge, keyed by the user's
// product key, whose every event is forwarded to the active desktop connection. Ensure
// and Shutdown run on handler tasks and return at once; the connection loop runs on its
// own task, redialling with back-off (1, 2, 4, 8, 16, 16 … s) and never holding the lock
// while dialling, reading, sleeping or writing to the desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/websocket.h"

namespace kavrino::server {

struct edgeEventTarget {
  std::string apiKey;
  std::string edgeURL;
};

class edgeEventBridge {
 public:
  using Writer = std::function<base::Status(std::string_view)>;
  explicit edgeEventBridge(Writer toDesktop);
  // Ends the loop and waits for its task.
  ~edgeEventBridge();

  void Ensure(const std::string& key);
  void Shutdown();

  // Replaces the back-off sleep; tests record the delays and sleep briefly.
  void setSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep);

 private:
  void run();
  edgeEventTarget getTarget();
  bool setConnIfCurrent(const std::string& key, const std::string& edgeURL,
                        const std::shared_ptr<base::net::WebSocketConn>& conn);
  void clearConn(const std::shared_ptr<base::net::WebSocketConn>& conn);
  void sleepFor(std::chrono::milliseconds d);

  Writer toDesktop_;
  base::ContextPtr lifetime_;
  std::mutex mu_;
  std::condition_variable cv_;
  edgeEventTarget target_;                         // guarded by mu_
  std::shared_ptr<base::net::WebSocketConn> conn_;  // guarded by mu_
  bool running_ = false;                           // guarded by mu_
  std::function<void(std::chrono::milliseconds)> sleep_;  // guarded by mu_
};

// The process-wide bridge, writing through safeWriteToActiveWS.
edgeEventBridge& eventBridge();

// wss://<edge host>/<edge path>/ws/<key>?context=kavrino-studio&source=go-server, with the
// edge URL's other query parameters kept and all sorted by name.
base::Result<std::string> edgeEventsWebSocketURL(const std::string& edgeURL, const std::string& key);
// Turns a service message into the desktop's form, or refuses it (not an object, or one
// of the service's own control messages).
base::Result<std::string> patchEdgeEventPayload(std::string payload);

}  // namespace kavrino::server
