// The Studio MCP hub: a small WebSocket server of its own on a loopback address. Roblox
// Studio's built-in MCP server dials "/studio" and the hub becomes its MCP client; MCP
// clients (Roblox's StudioMCP program with envelope frames, the agents' MCP servers with
// plain JSON-RPC) call Studio's tools on "/proxy"; "/health" reports the hub.
//
// Threading: each HTTP connection runs on its own task; per Studio its read pump runs on
// the "/studio" handler's task and a lifetime task runs the handshake. mu_ guards the
// Studio table, the active id, the message counters and the client sets; a Studio
// connection's own lock guards only its pending requests. The two are never held
// together, and no network write happens under mu_.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/json.h"
#include "base/json_cursor.h"
#include "base/json_index.h"
#include "base/net/http.h"
#include "internal/localapi/localapi.h"
#include "internal/studiomcp/records.h"

namespace kavrino::base::net {
class HttpServer;
class WebSocketConn;
}  // namespace kavrino::base::net

namespace kavrino::studiomcp {

struct StudioConn;

// One "/proxy" socket; private to the hub.
struct ProxyClient {
  std::shared_ptr<base::net::WebSocketConn> conn;
};

// Owner uid of the peer socket of a loopback connection; replaced by tests.
using PeerUIDLookup = std::function<base::Result<uint32_t>(const std::string& local, const std::string& remote)>;
void setPeerUIDLookupForTesting(PeerUIDLookup lookup);

class Proxy final : public LiveProxy, public std::enable_shared_from_this<Proxy> {
 public:
  // Token from the token file (empty when unreadable; never created here) and the
  // authentication mode from the environment. Nothing listens yet.
  static std::shared_ptr<Proxy> New(std::string addr);
  static std::shared_ptr<Proxy> New(std::string addr, localapi::AuthenticatorPtr auth);
  ~Proxy() override;

  // Listens on the loopback address and serves on a task of its own. A listen failure is
  // returned unchanged; a host that is not loopback is refused.
  base::Status Start();
  std::string Port() const;
  // Closes every Studio and "/proxy" connection, then the server, by ctx's deadline.
  base::Status Shutdown(const base::ContextPtr& ctx);
  base::Json StatusSnapshot() const;

  std::string port() const override { return Port(); }
  base::Status shutdown(const base::ContextPtr& ctx) override { return Shutdown(ctx); }
  std::optional<base::Json> statusSnapshot() const override { return StatusSnapshot(); }

  // The route table, for tests that serve it themselves.
  base::net::Handler handler();

  // Built-in tools (exposed for tests): the listed ones at this moment, and one call.
  std::vector<ToolDef> builtinTools() const;
  base::Result<std::string> handleBuiltinTool(const std::string& name, std::string_view arguments);
  // The same for arguments read from an indexed message; absent when the call had none.
  base::Result<std::string> handleBuiltinTool(const std::string& name, const base::JsonView& arguments);
  // A whole "/proxy" payload; nullopt when nothing is answered.
  // envelope, when given, is set for envelope frames (their senders get broadcasts).
  std::optional<std::string> handleProxyPayloadFrom(std::string_view payload, bool* envelope = nullptr);

 private:
  explicit Proxy(std::string addr, localapi::AuthenticatorPtr auth);

  bool requestAllowed(const base::net::Request& r, bool browserOriginsAllowed) const;
  bool checkOrigin(const base::net::Request& r) const;
  bool peerIsThisUser(const base::net::Request& r, std::string_view route);
  // Offers "kavrino.v1" (never a token entry), applies checkOrigin, caps messages.
  base::Result<std::shared_ptr<base::net::WebSocketConn>> upgrade(base::net::ResponseWriter& w, base::net::Request& r);
  void handleHealth(base::net::ResponseWriter& w, base::net::Request& r);
  void handleStudio(base::net::ResponseWriter& w, base::net::Request& r);
  void handleProxyWS(base::net::ResponseWriter& w, base::net::Request& r);

  // Studio side (studio_registry.cpp).
  // An upgraded "/studio" connection, served until it ends.
  void serveStudio(const std::shared_ptr<base::net::WebSocketConn>& ws, const std::string& remoteAddr);
  void recordStudioMessage();
  void initializeStudio(const std::shared_ptr<StudioConn>& conn);
  void removeStudio(const std::shared_ptr<StudioConn>& conn);
  std::shared_ptr<StudioConn> getActiveStudio() const;
  std::vector<ToolDef> allStudioTools() const;
  bool hasReadyTool(std::string_view name) const;
  base::Result<std::shared_ptr<StudioConn>> resolveToolStudio(std::string_view arguments) const;
  // absent or null: the active Studio.
  base::Result<std::shared_ptr<StudioConn>> resolveToolStudio(const base::JsonView& arguments) const;

  // Client side (proxy_clients.cpp).
  // An upgraded "/proxy" connection, served until it ends.
  void serveProxyClient(const std::shared_ptr<base::net::WebSocketConn>& ws, const std::string& remoteAddr);
  // budget is what is left of the message's: what a request copies or builds out of its
  // message is charged to it.
  std::optional<std::string> handleProxyEnvelope(const base::JsonView& envelope, base::BuildBudget& budget);
  std::optional<std::string> handleProxyControl(const base::JsonView& envelope, const std::string& rawRequestID,
                                                base::BuildBudget& budget);
  struct MCPAnswer;
  // params and arguments are absent when the request had none (or null).
  std::optional<MCPAnswer> handleMCPRequest(const std::string& id, const std::string& method,
                                            const base::JsonView& params, base::BuildBudget& budget);
  std::string handleProxyRequest(const std::string& requestID, const std::string& tool,
                                 const base::JsonView& arguments, base::BuildBudget& budget);
  base::Result<std::string> handleBuiltinTool(const std::string& name, const base::JsonView& arguments,
                                              base::BuildBudget& budget);
  // A built-in other than the screenshot on its arguments' text (empty: none).
  base::Result<std::string> handleBuiltinToolWithin(const std::string& name, std::string_view arguments,
                                                    base::BuildBudget& budget);
  bool setActiveStudioByID(std::string_view id);
  std::string toolsUpdatedFrame() const;
  void broadcastToolsUpdated(std::string_view reason);
  void registerEnvelopeClient(const std::shared_ptr<ProxyClient>& client);
  void unregisterClient(const std::shared_ptr<ProxyClient>& client);

  // Built-ins (builtins.cpp).
  base::Result<std::string> forwardBuiltinToStudio(const std::string& studioTool, const std::string& arguments);

  const std::string addr_;
  localapi::AuthenticatorPtr auth_;
  std::string port_;  // set by Start before serving
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread serving_;
  std::atomic<bool> shutDown_{false};
  std::atomic<bool> legacyAuthLogged_{false};

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<StudioConn>> studios_;  // guarded by mu_
  std::string activeID_;                                                 // guarded by mu_
  std::chrono::system_clock::time_point lastStudioMessageAt_{};          // guarded by mu_
  int64_t studioMessageCount_ = 0;                                        // guarded by mu_
  uint64_t studioSeq_ = 0;                                                // guarded by mu_
  std::set<std::shared_ptr<ProxyClient>> envelopeClients_;                // guarded by mu_
  std::set<std::shared_ptr<ProxyClient>> proxyClients_;                   // guarded by mu_: every "/proxy" socket
  std::set<std::string> peerRefusalsLogged_;                              // guarded by mu_
};

// Argument helpers of the input tools (exposed for tests).
std::string firstNonEmptyString(const base::Json& args, std::initializer_list<const char*> keys);
std::string normalizeEnumString(std::string_view value, std::string_view fallback);
// Studio's user_*_input arguments for one of the four input tools, or the argument error.
base::Result<std::string> translateBuiltinInput(std::string_view tool, const base::Json& args);

// Screenshot helpers (exposed for tests).
std::string sanitizeScreenshotFilename(std::string_view name);
// The file's full path; errors carry the user-facing texts.
base::Result<std::string> saveScreenshotPNG(const std::string& filename, int64_t width, int64_t height,
                                            std::string_view pixels);
base::Result<std::string> handleBuiltinScreenshot(std::string_view arguments);
// The same on arguments read from an indexed message (absent reads as null): the pixels
// are decoded from where they lie in the message and encoded row by row as they come.
base::Result<std::string> handleBuiltinScreenshot(const base::JsonView& arguments);

}  // namespace kavrino::studiomcp
