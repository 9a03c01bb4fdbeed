// The hub as a server: its start and shutdown, the admission of requests (host, origin,
// the local token, the peer's account), the "/health" route, and the upgrades of "/studio"
// and "/proxy", whose connections studio_registry.cpp and proxy_clients.cpp then serve.
#include "internal/studiomcp/proxy.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/log.h"
#include "base/log_limiter.h"
#include "base/net/addr.h"
#include "base/net/http_server.h"
#include "base/net/websocket.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/procidentity/procidentity.h"
#include "internal/studiomcp/studio_conn.h"
#include "platform/process_inspect.h"

namespace kavrino::studiomcp {
namespace {

// A 4K screenshot in base64 fits; anything larger ends only its own connection.
constexpr size_t kHubMessageMax = 64u << 20;

std::mutex gPeerLookupMu;
PeerUIDLookup gPeerLookup;  // guarded by gPeerLookupMu

base::Result<uint32_t> lookupPeerUID(const std::string& local, const std::string& remote) {
  PeerUIDLookup fn;
  {
    std::lock_guard lock(gPeerLookupMu);
    fn = gPeerLookup;
  }
  if (fn) return fn(local, remote);
  return platform::loopbackPeerUID(local, remote);
}

// A failed upgrade proves nothing about its sender: a page in the user's browser can load
// "/studio" as often as it likes without an Origin. Its line passes the process-wide
// limiter of request-caused lines, once per route and error.
void logHubUpgradeError(std::string_view side, const base::Error& err) {
  std::string why = err.text();
  base::logRequestCaused(fmt::format("hub {} upgrade error {}", side, why),
                         [&] { return fmt::format("[STUDIO MCP] {} upgrade error: {}", side, why); });
}

}  // namespace

void setPeerUIDLookupForTesting(PeerUIDLookup lookup) {
  std::lock_guard lock(gPeerLookupMu);
  gPeerLookup = std::move(lookup);
}

Proxy::Proxy(std::string addr, localapi::AuthenticatorPtr auth) : addr_(std::move(addr)), auth_(std::move(auth)) {}

std::shared_ptr<Proxy> Proxy::New(std::string addr) {
  auto token = localapi::ReadToken();
  auto auth = std::make_shared<const localapi::Authenticator>(token ? *token : std::string(),
                                                               localapi::AuthModeFromEnvironment());
  return New(std::move(addr), std::move(auth));
}

std::shared_ptr<Proxy> Proxy::New(std::string addr, localapi::AuthenticatorPtr auth) {
  return std::shared_ptr<Proxy>(new Proxy(std::move(addr), std::move(auth)));
}

Proxy::~Proxy() {
  if (server_) server_->close();
  if (serving_.joinable()) {
    if (serving_.get_id() == std::this_thread::get_id()) {
      serving_.detach();
    } else {
      serving_.join();
    }
  }
}

base::net::Handler Proxy::handler() {
  std::weak_ptr<Proxy> weak = weak_from_this();
  // A route's handler runs only while the hub lives.
  auto route = [weak](void (Proxy::*serve)(base::net::ResponseWriter&, base::net::Request&)) -> base::net::Handler {
    return [weak, serve](base::net::ResponseWriter& w, base::net::Request& r) {
      if (auto p = weak.lock()) ((*p).*serve)(w, r);
    };
  };
  // Admission comes before any answer, a 405 included.
  auto notAllowed = [weak](bool browserOriginsAllowed, std::string_view text) -> base::net::MethodNotAllowedWriter {
    return [weak, browserOriginsAllowed, text](base::net::ResponseWriter& w, const base::net::Request& r,
                                               std::string_view allow) {
      auto p = weak.lock();
      if (!p || !p->requestAllowed(r, browserOriginsAllowed)) return base::net::writeText(w, 403, "forbidden");
      base::net::methodNotAllowed(w, allow, text);
    };
  };
  base::net::Router router;
  router.handle("/health", "GET, OPTIONS", route(&Proxy::handleHealth), notAllowed(true, "method not allowed"));
  router.handle("/studio", "GET", route(&Proxy::handleStudio), notAllowed(false, "Method not allowed"));
  router.handle("/proxy", "GET", route(&Proxy::handleProxyWS), notAllowed(true, "Method not allowed"));
  return router.handler();
}

base::Status Proxy::Start() {
  auto hp = base::net::splitHostPort(addr_);
  if (!hp) return base::fail(hp.error());
  std::string host = hp->host;
  if (base::equalFoldAscii(host, "localhost") || host.empty()) host = "127.0.0.1";
  // Studio and the agents are on this computer; the hub is never reachable from another.
  if (!base::net::isLoopbackHost(host)) {
    return base::fail(fmt::format("studio MCP proxy listens only on loopback addresses, not {}", base::goQuote(addr_)));
  }
  base::net::ServerOptions options;
  // Under a flood of local connections the hub keeps its health check and the proxy
  // clients that prove the local token; Studio peers hold WebSocket slots of their own.
  options.priorityRequest = [auth = auth_](const base::net::Request& r) {
    return base::net::isBodilessHealthCheck(r) || (r.path == "/proxy" && localapi::WebSocketAuthenticated(auth, r));
  };
  auto server = base::net::HttpServer::listen(host, base::trimSpaceCopy(hp->port), options);
  if (!server) return base::fail(server.error());
  port_ = std::to_string((*server)->port());
  server_ = std::move(*server);
  auto h = handler();
  base::net::HttpServer* srv = server_.get();
  std::string addr = addr_;
  auto serving = base::startThread("the Studio MCP proxy", [srv, h, addr] {
    KLOG("[STUDIO MCP] listening on ws://{}", addr);
    KLOG("[STUDIO MCP]   /studio - Roblox Studio connections");
    KLOG("[STUDIO MCP]   /proxy  - proxy client connections");
    if (auto s = srv->serve(h); !s) KLOG("[STUDIO MCP] server error: {}", s.error().text());
  });
  if (!serving) {
    server_->close();
    return base::fail(serving.error());
  }
  serving_ = std::move(*serving);
  return {};
}

std::string Proxy::Port() const { return port_; }

base::Status Proxy::Shutdown(const base::ContextPtr& ctx) {
  if (!server_ || shutDown_.exchange(true)) return {};
  std::vector<std::shared_ptr<StudioConn>> studios;
  std::vector<std::shared_ptr<ProxyClient>> clients;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, c] : studios_) studios.push_back(c);
    clients.assign(proxyClients_.begin(), proxyClients_.end());
  }
  // Closing Studios ends their pending calls, so "/proxy" handlers blocked on them return.
  for (auto& s : studios) s->close();
  for (auto& c : clients) (void)c->conn->closeNetwork();
  auto done = std::make_shared<base::OneShotEvent>();
  auto self = shared_from_this();
  auto closeServer = [self, done] {
    self->server_->close();
    if (self->serving_.joinable()) self->serving_.join();
    done->fire();
  };
  if (!base::startDetachedOrLog("[STUDIO MCP]", "the proxy shutdown", closeServer)) closeServer();
  auto left = ctx ? ctx->remaining() : std::nullopt;
  if (!left) {
    done->wait();
    return {};
  }
  if (left->count() > 0 && done->waitFor(*left)) return {};
  return base::fail(ctx->err().value_or(base::Context::deadlineError()));
}

// ---- admission ----

bool Proxy::requestAllowed(const base::net::Request& r, bool browserOriginsAllowed) const {
  if (!localapi::IsAllowedHost(r.host, port_)) return false;
  auto origins = r.headers.values("Origin");
  if (origins.size() > 1) return false;
  if (origins.size() == 1 && origins[0].find(',') != std::string::npos) return false;
  if (!browserOriginsAllowed) return origins.empty();
  if (origins.empty() || origins[0].empty()) return true;
  return localapi::IsAllowedBrowserOrigin(r);
}

bool Proxy::checkOrigin(const base::net::Request& r) const {
  auto origins = r.headers.values("Origin");
  if (origins.size() > 1 || (origins.size() == 1 && origins[0].find(',') != std::string::npos)) return false;
  std::string origin = origins.empty() ? "" : origins[0];
  if (r.path == "/studio") return origin.empty();
  return origin.empty() || localapi::IsAllowedBrowserOrigin(r);
}

// Studio cannot present the local token, so in every mode it proves instead that it runs
// as this user; so does a "/proxy" client without the token wherever the mode lets one in.
// A socket whose owner cannot be read counts as another account's.
bool Proxy::peerIsThisUser(const base::net::Request& r, std::string_view route) {
  auto uid = lookupPeerUID(r.localAddr, r.remoteAddr);
  if (uid && *uid == static_cast<uint32_t>(::getuid())) return true;
  std::string reason = uid ? "peer is not this user" : "peer owner could not be read";
  bool first = false;
  {
    std::unique_lock lock(mu_);
    first = peerRefusalsLogged_.insert(std::string(route) + "|" + reason).second;
  }
  if (first) KLOG("[STUDIO MCP] refused {} connection from {}: {}", route, r.remoteAddr, reason);
  return false;
}

base::Result<std::shared_ptr<base::net::WebSocketConn>> Proxy::upgrade(base::net::ResponseWriter& w,
                                                                      base::net::Request& r) {
  base::net::WebSocketAcceptOptions options;
  options.subprotocols = {std::string(localapi::kAppSubprotocol)};
  options.checkOrigin = [this](const base::net::Request& req) { return checkOrigin(req); };
  options.readMessageMax = kHubMessageMax;
  // Studio and the proxy clients speak JSON: a binary frame is held to the rules of text.
  options.binaryAsText = true;
  return base::net::acceptWebSocket(w, r, options);
}

void Proxy::handleHealth(base::net::ResponseWriter& w, base::net::Request& r) {
  if (!requestAllowed(r, true)) return base::net::writeText(w, 403, "forbidden");
  std::string origin = r.headers.get("Origin");
  if (!origin.empty()) {
    w.header().set("Access-Control-Allow-Origin", origin);
    w.header().add("Vary", "Origin");
  }
  if (r.method == "OPTIONS") {
    w.header().set("Access-Control-Allow-Methods", "GET, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", std::string(localapi::kTokenHeader));
    if (base::equalFoldAscii(base::trimSpace(r.headers.get("Access-Control-Request-Private-Network")), "true")) {
      w.header().set("Access-Control-Allow-Private-Network", "true");
    }
    w.writeHeader(204);
    return;
  }
  base::Json reply = base::Json::object();
  reply["identity"] = procidentity::toJson(procidentity::Current("studio-proxy", port_));
  reply["local_auth_mode"] = std::string(localapi::authModeName(localapi::Mode(auth_)));
  reply["local_auth_version"] = 1;
  reply["status"] = "healthy";
  reply["studio"] = StatusSnapshot();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(base::dumpJsonSorted(reply) + "\n");
}

// ---- the upgrades ----

void Proxy::handleStudio(base::net::ResponseWriter& w, base::net::Request& r) {
  if (!requestAllowed(r, false) || !peerIsThisUser(r, "/studio")) return base::net::writeText(w, 403, "forbidden");
  if (shutDown_.load()) return base::net::writeText(w, 503, "shutting down");
  auto ws = upgrade(w, r);
  if (!ws) {
    logHubUpgradeError("studio", ws.error());
    return;
  }
  serveStudio(*ws, r.remoteAddr);
}

void Proxy::handleProxyWS(base::net::ResponseWriter& w, base::net::Request& r) {
  if (!requestAllowed(r, true)) return base::net::writeText(w, 403, "forbidden");
  if (!localapi::WebSocketAuthenticated(auth_, r)) {
    if (localapi::Required(auth_)) return base::net::writeText(w, 401, "local authentication required");
    if (!peerIsThisUser(r, "/proxy")) return base::net::writeText(w, 403, "forbidden");
    if (localapi::Mode(auth_) == localapi::AuthMode::Observe && !legacyAuthLogged_.exchange(true)) {
      KLOG("[STUDIO MCP] Legacy unauthenticated /proxy client accepted in observe mode");
    }
  }
  if (shutDown_.load()) return base::net::writeText(w, 503, "shutting down");
  auto ws = upgrade(w, r);
  if (!ws) {
    logHubUpgradeError("proxy", ws.error());
    return;
  }
  serveProxyClient(*ws, r.remoteAddr);
}

}  // namespace kavrino::studiomcp
