#include "internal/studiomcp/proxy.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/clock.h"
#include "base/hash.h"
#include "base/json_spans.h"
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

struct ProxyClient {
  std::shared_ptr<base::net::WebSocketConn> conn;
};

namespace {

// A 4K screenshot in base64 fits; anything larger ends only its own connection.
constexpr size_t kHubMessageMax = 64u << 20;
constexpr auto kClientWriteDeadline = std::chrono::seconds(30);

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

std::string newStudioID() {
  auto bytes = base::secureRandomBytes(4);
  std::string hex;
  if (bytes) {
    for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
  } else {
    hex = fmt::format("{:08x}", static_cast<uint32_t>(std::rand()));
  }
  return "studio-" + hex;
}

// What a copy of a member out of a message costs its budget: a short text lives inside its
// string object.
bool chargeCopy(const base::JsonView& v, base::BuildBudget& budget) {
  return v.raw().size() <= 15 || budget.take(v.raw().size() + base::JsonCursor::kHeapStringOverhead);
}

// The member's string, its copy charged to the message's budget; empty when it is absent,
// no string or past the budget.
std::string jsonStringOrEmpty(const base::JsonView& obj, std::string_view key, base::BuildBudget& budget) {
  auto v = obj.find(key);
  return v.isString() && chargeCopy(v, budget) ? v.string() : std::string();
}

// The member's compact text, charged alike; empty when it is absent or null.
std::string rawMember(const base::JsonView& obj, std::string_view key, base::BuildBudget& budget) {
  auto v = obj.find(key);
  return v.present() && !v.isNull() && chargeCopy(v, budget) ? v.compact() : std::string();
}

bool isPlaceholderStudioID(std::string_view id) {
  std::string s = base::toLowerAscii(base::trimSpace(id));
  return s.empty() || s == "0" || s == "active" || s == "current" || s == "default";
}

bool isBuiltinTool(std::string_view name) {
  return name == "list_roblox_studios" || name == "set_active_studio" || name == "kavrino_mouse_click" ||
         name == "kavrino_mouse_scroll" || name == "kavrino_keyboard_input" || name == "kavrino_keyboard_type" ||
         name == "kavrino_screenshot";
}

constexpr std::string_view kNoStudioText =
    "No Roblox Studio instance is connected for playtest input forwarding. Restart Roblox Studio after "
    "installing/updating the Kavrino plugin, then open the place again so Studio's built-in MCP server connects to "
    "Kavrino. If it still does not connect, confirm Roblox Studio has the MCP server toggle enabled in Assistant "
    "Settings.";

std::string encodeErrorObject(const mcpwire::Error& e) {
  return fmt::format("{{\"code\":{},\"message\":{}}}", e.Code, base::jsonQuote(e.Message));
}

// Members written in sorted key order, values raw.
std::string sortedMembers(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t size = 2;
  for (const auto& m : members) size += m.first.size() + m.second.size() + 8;
  std::string out = "{";
  out.reserve(size);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += base::jsonQuote(members[i].first);
    out += ':';
    base::appendCompactJson(out, members[i].second);
  }
  out += '}';
  return out;
}

// The answer to a "/proxy" message whose index would pass its budget, in the shape of
// the request it holds (an envelope, a legacy tool request or plain JSON-RPC), found by a
// pass that builds nothing; nullopt for a control frame, which has no error answer.
std::optional<std::string> tooManyValuesAnswer(std::string_view payload, bool* envelope) {
  const auto found = topLevelMembers(payload, {"type", "id", "tool", "requestId"});
  auto shortString = [](std::string_view raw) {
    return raw.size() <= kEchoedIDMax && raw.starts_with('"') ? base::decodeJsonString(raw, base::InvalidUTF8::Replace)
                                                              : std::string();
  };
  // An id is repeated when it is one a caller can match: a string or a number, short.
  std::string id;
  if (const std::string_view raw = found[1]; !raw.empty()) {
    const bool idLike = raw.size() <= kEchoedIDMax && (raw[0] == '"' || raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'));
    id = idLike ? base::toValidUTF8(raw) : "null";
  }
  const mcpwire::Error error{-32600, std::string(kTooManyValuesText)};
  const std::string type = shortString(found[0]);
  if (type == "control") return std::nullopt;
  if (type == "json_rpc") {
    if (envelope != nullptr) *envelope = true;
    std::vector<std::pair<std::string, std::string>> members = {
        {"type", "\"json_rpc\""}, {"jsonrpc", "\"2.0\""}, {"error", encodeErrorObject(error)}};
    if (!id.empty()) members.emplace_back("id", id);
    return sortedMembers(std::move(members));
  }
  if (!base::trimSpace(shortString(found[2])).empty()) {
    const std::string requestID = shortString(found[3]);
    return "{" + (requestID.empty() ? std::string() : "\"requestId\":" + base::jsonQuote(requestID) + ",") +
           "\"error\":" + encodeErrorObject(error) + "}";
  }
  mcpwire::Response resp;
  resp.ID = id;
  resp.Error = error;
  return mcpwire::encodeResponse(resp);
}

}  // namespace

void setPeerUIDLookupForTesting(PeerUIDLookup lookup) {
  std::lock_guard lock(gPeerLookupMu);
  gPeerLookup = std::move(lookup);
}

struct Proxy::MCPAnswer {
  std::string id;
  std::string result;
  std::optional<mcpwire::Error> error;
};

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
  router.handle(
      "/health", "GET, OPTIONS",
      [weak](base::net::ResponseWriter& w, base::net::Request& r) {
        if (auto p = weak.lock()) p->handleHealth(w, r);
      },
      notAllowed(true, "method not allowed"));
  router.handle(
      "/studio", "GET",
      [weak](base::net::ResponseWriter& w, base::net::Request& r) {
        if (auto p = weak.lock()) p->handleStudio(w, r);
      },
      notAllowed(false, "Method not allowed"));
  router.handle(
      "/proxy", "GET",
      [weak](base::net::ResponseWriter& w, base::net::Request& r) {
        if (auto p = weak.lock()) p->handleProxyWS(w, r);
      },
      notAllowed(true, "Method not allowed"));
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

base::Json Proxy::StatusSnapshot() const {
  std::shared_lock lock(mu_);
  int connected = static_cast<int>(studios_.size());
  int ready = 0;
  for (const auto& [id, c] : studios_) ready += c->Ready ? 1 : 0;
  base::Json s = base::Json::object();
  s["connected"] = connected > 0;
  s["connection_count"] = connected;
  s["last_message_at"] =
      studioMessageCount_ > 0 ? base::rfc3339UTC(std::chrono::floor<std::chrono::seconds>(lastStudioMessageAt_)) : "";
  s["message_count"] = studioMessageCount_;
  s["message_seen"] = studioMessageCount_ > 0;
  s["ready"] = ready > 0;
  s["ready_count"] = ready;
  return s;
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

// ---- Studio connections ----

void Proxy::recordStudioMessage() {
  std::unique_lock lock(mu_);
  lastStudioMessageAt_ = base::clock().wallNow();
  ++studioMessageCount_;
}

void Proxy::handleStudio(base::net::ResponseWriter& w, base::net::Request& r) {
  if (!requestAllowed(r, false) || !peerIsThisUser(r, "/studio")) return base::net::writeText(w, 403, "forbidden");
  if (shutDown_.load()) return base::net::writeText(w, 503, "shutting down");
  auto ws = upgrade(w, r);
  if (!ws) {
    logHubUpgradeError("studio", ws.error());
    return;
  }
  auto conn = std::make_shared<StudioConn>();
  conn->ID = newStudioID();
  conn->Conn = *ws;
  std::weak_ptr<Proxy> weak = weak_from_this();
  conn->onRead = [weak] {
    if (auto p = weak.lock()) p->recordStudioMessage();
  };
  {
    std::unique_lock lock(mu_);
    conn->seq = ++studioSeq_;
    studios_[conn->ID] = conn;
    if (activeID_.empty()) activeID_ = conn->ID;
  }
  KLOG("[STUDIO MCP] Studio connected: {} from {} (pid {})", conn->ID, r.remoteAddr, conn->PID);
  // A shutdown that began before the Studio joined the table must still end it.
  if (shutDown_.load()) conn->close();
  auto self = shared_from_this();
  if (!base::startDetachedOrLog("[STUDIO MCP]", "the Studio initialization", [self, conn] { self->initializeStudio(conn); })) {
    conn->close();
  }
  conn->readPump();
  // The table drops the Studio before this connection's task ends, which is what a
  // shutdown waits for; the initialization task's own removal then finds it gone.
  removeStudio(conn);
}

void Proxy::initializeStudio(const std::shared_ptr<StudioConn>& conn) {
  const auto& b = budgets();
  auto init = conn->sendRequest(
      "initialize",
      R"({"capabilities":{},"clientInfo":{"name":"kavrino-ruroz","version":"1.0.0"},"protocolVersion":"2024-11-05"})",
      b.handshake);
  if (!init) {
    KLOG("[STUDIO MCP] initialize failed for {}: {}", conn->ID, init.error().text());
    return removeStudio(conn);
  }
  if (init->error) {
    KLOG("[STUDIO MCP] initialize error for {}: {}", conn->ID, logExcerpt(init->error->Message));
    return removeStudio(conn);
  }
  if (auto s = conn->sendMessage(StudioFrame{.type = "json_rpc", .jsonrpc = "2.0", .method = "notifications/initialized"});
      !s) {
    KLOG("[STUDIO MCP] initialized notification failed for {}: {}", conn->ID, s.error().text());
    return removeStudio(conn);
  }
  auto list = conn->sendRequest("tools/list", "", b.handshake);
  if (!list) {
    KLOG("[STUDIO MCP] tools/list failed for {}: {}", conn->ID, list.error().text());
    return removeStudio(conn);
  }
  if (list->error) {
    KLOG("[STUDIO MCP] tools/list error for {}: {}", conn->ID, logExcerpt(list->error->Message));
    return removeStudio(conn);
  }
  std::vector<ToolDef> tools;
  if (!list->result.empty()) {
    auto parsed = parseToolsListResult(list->result);
    if (!parsed) {
      KLOG("[STUDIO MCP] tools/list parse error for {}: {}", conn->ID, parsed.error().text());
      return removeStudio(conn);
    }
    tools = std::move(*parsed);
  }
  // The names as the log line shows them; the list itself moves to the Studio's record.
  constexpr size_t kListedBytes = 4096;
  std::string listed;
  for (const auto& t : tools) {
    if (listed.size() > kListedBytes) break;
    if (!listed.empty()) listed += ", ";
    listed += std::string_view(t.name).substr(0, kListedBytes);
  }
  const size_t count = tools.size();
  bool marked = false;
  {
    std::unique_lock lock(mu_);
    auto it = studios_.find(conn->ID);
    if (it != studios_.end() && it->second == conn) {
      conn->Tools = std::move(tools);
      conn->Ready = true;
      marked = true;
    }
  }
  KLOG("[STUDIO MCP] {} ready with {} tools", conn->ID, count);
  KLOG("[STUDIO MCP] {} tool list (ready={}): {}", conn->ID, marked, logExcerpt(listed));
  if (marked) broadcastToolsUpdated("studio ready");
  conn->closed.wait();
  removeStudio(conn);
}

void Proxy::removeStudio(const std::shared_ptr<StudioConn>& conn) {
  conn->close();
  bool wasReady = false;
  bool present = false;
  {
    std::unique_lock lock(mu_);
    auto it = studios_.find(conn->ID);
    if (it != studios_.end() && it->second == conn) {
      present = true;
      wasReady = conn->Ready;
      studios_.erase(it);
      if (activeID_ == conn->ID) activeID_.clear();
    }
  }
  if (!present) return;
  KLOG("[STUDIO MCP] Studio disconnected: {}", conn->ID);
  if (wasReady) broadcastToolsUpdated("studio disconnected");
}

std::shared_ptr<StudioConn> Proxy::getActiveStudio() const {
  std::shared_lock lock(mu_);
  if (auto it = studios_.find(activeID_); it != studios_.end() && it->second->Ready) return it->second;
  for (const auto& [id, c] : studios_) {
    if (c->Ready) return c;
  }
  return nullptr;
}

std::vector<ToolDef> Proxy::allStudioTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolDef> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [id, c] : studios_) {
    if (!c->Ready) continue;
    for (const auto& t : c->Tools) {
      if (seen.insert(t.name).second) out.push_back(t);
    }
  }
  return out;
}

bool Proxy::hasReadyTool(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : studios_) {
    if (!c->Ready) continue;
    for (const auto& t : c->Tools) {
      if (t.name == name) return true;
    }
  }
  return false;
}

base::Result<std::shared_ptr<StudioConn>> Proxy::resolveToolStudio(std::string_view arguments) const {
  if (base::trimSpace(arguments).empty()) return resolveToolStudio(base::JsonView());
  auto index = base::JsonIndex::build(arguments);
  if (!index) return base::fail(base::wrap(index.error(), "invalid tool arguments"));
  return resolveToolStudio(index->root());
}

base::Result<std::shared_ptr<StudioConn>> Proxy::resolveToolStudio(const base::JsonView& arguments) const {
  std::string studioIDRaw;
  if (arguments.present() && !arguments.isNull()) {
    if (!arguments.isObject()) return base::fail(base::wrap(notAJsonObject(arguments), "invalid tool arguments"));
    if (const base::JsonView id = arguments.find("studio_id"); id.present()) studioIDRaw = id.compact();
  }
  auto active = [&]() -> base::Result<std::shared_ptr<StudioConn>> {
    if (auto s = getActiveStudio()) return s;
    return base::fail(std::string(kNoStudioText));
  };
  if (studioIDRaw.empty()) return active();
  auto v = base::parseJson(studioIDRaw);
  if (!v || !v->is_string()) return base::fail("studio_id must be a string");
  std::string id = v->get<std::string>();
  if (isPlaceholderStudioID(id)) return active();
  {
    std::shared_lock lock(mu_);
    if (auto it = studios_.find(id); it != studios_.end() && it->second->Ready) return it->second;
  }
  return base::fail(fmt::format(
      "Studio {} is not connected and ready; call list_roblox_studios to select an available instance",
      base::goQuote(id)));
}

// ---- "/proxy" clients ----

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
  KLOG("[STUDIO MCP] proxy client connected from {}", r.remoteAddr);
  auto client = std::make_shared<ProxyClient>();
  client->conn = *ws;
  {
    std::unique_lock lock(mu_);
    proxyClients_.insert(client);
  }
  // A shutdown that began before the client joined the set must still end it.
  if (shutDown_.load()) (void)client->conn->closeNetwork();
  for (;;) {
    auto msg = client->conn->read();
    if (!msg) {
      KLOG("[STUDIO MCP] proxy read error: {}", msg.error().text());
      break;
    }
    bool envelope = false;
    auto reply = handleProxyPayloadFrom(*msg, &envelope);
    if (envelope) registerEnvelopeClient(client);
    if (!reply) continue;
    if (auto s = client->conn->writeText(*reply, kClientWriteDeadline); !s) {
      KLOG("[STUDIO MCP] proxy write error: {}", s.error().text());
      break;
    }
  }
  unregisterClient(client);
  (void)client->conn->closeNetwork();
}

void Proxy::registerEnvelopeClient(const std::shared_ptr<ProxyClient>& client) {
  std::unique_lock lock(mu_);
  envelopeClients_.insert(client);
}

void Proxy::unregisterClient(const std::shared_ptr<ProxyClient>& client) {
  std::unique_lock lock(mu_);
  envelopeClients_.erase(client);
  proxyClients_.erase(client);
}

std::optional<std::string> Proxy::handleProxyPayloadFrom(std::string_view payload, bool* envelope) {
  // Payloads may be screenshots of many megabytes: the payload is read once, and every
  // member after that, the pixels included, where it lies in it.
  // The index holds at most twice the payload's size; a payload whose index would need
  // more is answered with an error and the connection reads on.
  base::BuildBudget budget = base::BuildBudget::forMessage(payload.size());
  auto index = base::JsonIndex::build(payload, budget);
  if (!index) {
    KLOG("[STUDIO MCP] proxy bad json: {}", index.error().text());
    if (index.error().hasKind("too_large")) return tooManyValuesAnswer(payload, envelope);
    return std::nullopt;
  }
  const base::JsonView doc = index->root();
  if (doc.isObject()) {
    const std::string type = jsonStringOrEmpty(doc, "type", budget);
    if (type == "json_rpc" || type == "control") {
      if (envelope != nullptr) *envelope = true;
      return handleProxyEnvelope(doc, budget);
    }
    const std::string tool = jsonStringOrEmpty(doc, "tool", budget);
    if (!base::trimSpace(tool).empty()) {
      base::JsonView arguments = doc.find("arguments");
      if (arguments.isNull()) arguments = {};
      const std::string requestID = jsonStringOrEmpty(doc, "requestId", budget);
      return handleProxyRequest(requestID, tool, arguments, budget);
    }
  }
  auto req = mcpwire::parseRequest(doc);
  if (!req) {
    KLOG("[STUDIO MCP] proxy bad json: {}", req.error().text());
    return std::nullopt;
  }
  // Its method and id are copies of the message's.
  if (!budget.take(req->Method.size() + req->ID.size())) return tooManyValuesAnswer(payload, envelope);
  // JSON-RPC's own rules come first, as in the stdio servers: a notification is never
  // answered, a request always is, and ids and params of a type JSON-RPC forbids are refused.
  if (auto triage = mcpwire::triageRequest(*req); triage.kind == mcpwire::Triage::Kind::kIgnore) {
    return std::nullopt;
  } else if (triage.kind == mcpwire::Triage::Kind::kRefuse) {
    return mcpwire::encodeResponse(triage.refusal);
  }
  auto answer = handleMCPRequest(req->ID, req->Method, req->Params, budget);
  if (!answer) return std::nullopt;
  mcpwire::Response resp;
  resp.ID = answer->id;
  resp.Result = std::move(answer->result);
  resp.Error = answer->error;
  return mcpwire::encodeResponse(resp);
}

std::optional<std::string> Proxy::handleProxyEnvelope(const base::JsonView& envelope, base::BuildBudget& budget) {
  if (jsonStringOrEmpty(envelope, "type", budget) == "control") {
    return handleProxyControl(envelope, rawMember(envelope, "request_id", budget), budget);
  }
  std::string method = jsonStringOrEmpty(envelope, "method", budget);
  if (base::trimSpace(method).empty()) return std::nullopt;
  std::string id = rawMember(envelope, "id", budget);
  base::JsonView params = envelope.find("params");
  if (params.isNull()) params = {};
  auto answer = handleMCPRequest(id, method, params, budget);
  if (!answer) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> members = {{"type", "\"json_rpc\""}, {"jsonrpc", "\"2.0\""}};
  if (!answer->id.empty()) members.emplace_back("id", base::compactJson(answer->id));
  if (answer->error) {
    members.emplace_back("error", encodeErrorObject(*answer->error));
  } else {
    members.emplace_back("result", std::move(answer->result));
  }
  return sortedMembers(std::move(members));
}

std::optional<std::string> Proxy::handleProxyControl(const base::JsonView& envelope, const std::string& rawRequestID,
                                                     base::BuildBudget& budget) {
  std::string kind = jsonStringOrEmpty(envelope, "control_type", budget);
  auto withRequestID = [&](std::vector<std::pair<std::string, std::string>> members) {
    if (!rawRequestID.empty()) members.emplace_back("request_id", base::compactJson(rawRequestID));
    return sortedMembers(std::move(members));
  };
  if (kind == "ping") return sortedMembers({{"type", "\"control\""}, {"control_type", "\"pong\""}});
  if (kind == "pong") return std::nullopt;
  if (kind == "proxy_hello") {
    auto tools = builtinTools();
    auto studio = allStudioTools();
    tools.insert(tools.end(), studio.begin(), studio.end());
    KLOG("[STUDIO MCP] proxy_hello from StudioMCP.exe; advertising {} tools", tools.size());
    return sortedMembers({{"type", "\"control\""}, {"control_type", "\"tools_updated\""}, {"tools", encodeToolDefs(tools)}});
  }
  if (kind == "list_studios") {
    std::string list = "[";
    {
      std::shared_lock lock(mu_);
      bool first = true;
      for (const auto& [id, c] : studios_) {
        if (!c->Ready) continue;
        if (!first) list += ',';
        first = false;
        list += fmt::format("{{\"id\":{0},\"name\":{0},\"active\":{1}}}", base::jsonQuote(id), id == activeID_);
      }
    }
    list += "]";
    return withRequestID({{"type", "\"control\""}, {"control_type", "\"list_studios_response\""}, {"studios", list}});
  }
  if (kind == "set_active_studio") {
    bool ok = setActiveStudioByID(jsonStringOrEmpty(envelope, "studio_id", budget));
    return withRequestID({{"type", "\"control\""},
                          {"control_type", "\"set_active_studio_response\""},
                          {"success", ok ? "true" : "false"}});
  }
  KLOG("[STUDIO MCP] unhandled control frame from StudioMCP.exe: {}", base::goQuote(logExcerpt(kind)));
  return std::nullopt;
}

bool Proxy::setActiveStudioByID(std::string_view rawID) {
  std::string id = base::trimSpaceCopy(rawID);
  if (id.empty()) return false;
  std::unique_lock lock(mu_);
  auto it = studios_.find(id);
  if (it == studios_.end() || !it->second->Ready) return false;
  activeID_ = id;
  return true;
}

std::string Proxy::toolsUpdatedFrame() const {
  auto tools = builtinTools();
  auto studio = allStudioTools();
  tools.insert(tools.end(), studio.begin(), studio.end());
  return sortedMembers({{"type", "\"control\""}, {"control_type", "\"tools_updated\""}, {"tools", encodeToolDefs(tools)}});
}

void Proxy::broadcastToolsUpdated(std::string_view reason) {
  std::vector<std::shared_ptr<ProxyClient>> clients;
  {
    std::shared_lock lock(mu_);
    clients.assign(envelopeClients_.begin(), envelopeClients_.end());
  }
  if (clients.empty()) return;
  auto tools = builtinTools();
  size_t count = tools.size() + allStudioTools().size();
  std::string frame = toolsUpdatedFrame();
  KLOG("[STUDIO MCP] pushing tools_updated ({}) to {} proxy client(s); {} tools", reason, clients.size(), count);
  for (auto& c : clients) {
    if (auto s = c->conn->writeText(frame, kClientWriteDeadline); !s) {
      KLOG("[STUDIO MCP] Dropped broadcast to a proxy client: {}", s.error().text());
      std::unique_lock lock(mu_);
      envelopeClients_.erase(c);
    }
  }
}

std::optional<Proxy::MCPAnswer> Proxy::handleMCPRequest(const std::string& id, const std::string& method,
                                                        const base::JsonView& params, base::BuildBudget& budget) {
  MCPAnswer a{.id = id};
  if (method == "ping") {
    a.result = "{}";
    return a;
  }
  if (method == "initialize") {
    a.result =
        R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kavrino-studio-mcp-proxy","version":"1.0.0"}})";
    return a;
  }
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "tools/list") {
    auto tools = builtinTools();
    auto studio = allStudioTools();
    tools.insert(tools.end(), studio.begin(), studio.end());
    a.result = "{\"tools\":" + encodeToolDefs(tools) + "}";
    return a;
  }
  if (method != "tools/call") {
    // A method of any length is named by its start: the answer is not a copy of the message.
    a.error = mcpwire::Error{-32601, "method not found: " + base::firstCodePoints(method, 256)};
    return a;
  }
  std::string name;
  base::JsonView arguments;
  if (params.present() && !params.isNull()) {
    const base::JsonView n = params.find("name");
    if (!params.isObject() || (n.present() && !n.isString() && !n.isNull())) {
      a.error = mcpwire::Error{-32602, "invalid params"};
      return a;
    }
    name = n.string();
    arguments = params.find("arguments");
    if (arguments.isNull()) arguments = {};
  }
  if (isBuiltinTool(name)) {
    auto r = handleBuiltinTool(name, arguments, budget);
    if (!r) a.error = mcpwire::Error{-32000, r.error().text()};
    else a.result = std::move(*r);
    return a;
  }
  auto studio = resolveToolStudio(arguments);
  if (!studio) {
    a.error = mcpwire::Error{-32000, studio.error().text()};
    return a;
  }
  auto reply = params.present() ? (*studio)->forwardToolCall(name, params, budget) : (*studio)->forwardToolCall(name, "{}");
  if (!reply) {
    if (IsInsertAssetTool(name) && IsToolTimeout(&reply.error())) {
      a.result = InsertAssetTimeoutResult();
    } else {
      a.error = mcpwire::Error{-32000, "forwarding failed: " + reply.error().text()};
    }
    return a;
  }
  if (reply->error) {
    KLOG("[STUDIO MCP] tools/call error from Studio: tool={} code={} message={}", base::goQuote(logExcerpt(name)),
         reply->error->Code, base::goQuote(logExcerpt(reply->error->Message)));
    a.error = reply->error;
    return a;
  }
  a.result = reply->result.empty() ? "null" : std::move(reply->result);
  return a;
}

std::string Proxy::handleProxyRequest(const std::string& requestID, const std::string& tool,
                                      const base::JsonView& argumentsView, base::BuildBudget& budget) {
  std::string result;
  std::optional<mcpwire::Error> error;
  if (isBuiltinTool(tool)) {
    auto r = handleBuiltinTool(tool, argumentsView, budget);
    if (r) result = std::move(*r);
    else error = mcpwire::Error{-32000, r.error().text()};
  } else if (auto studio = resolveToolStudio(argumentsView); !studio) {
    error = mcpwire::Error{-32000, studio.error().text()};
  } else {
    // The params of a tools/call around the arguments, indexed on the message's budget.
    std::string params = "{\"name\":" + base::jsonQuote(tool);
    const size_t room = params.size() + argumentsView.raw().size() + 16;
    base::Result<StudioFrame> reply = base::fail(tooManyValues());
    if (budget.take(room)) {
      params.reserve(room);
      if (argumentsView.present()) {
        params += ",\"arguments\":";
        base::appendCompactJson(params, argumentsView.raw());
      }
      params += "}";
      if (auto index = base::JsonIndex::build(params, budget)) {
        reply = (*studio)->forwardToolCall(tool, index->root(), budget);
      } else {
        reply = base::fail(index.error());
      }
    }
    if (!reply) {
      if (IsInsertAssetTool(tool) && IsToolTimeout(&reply.error())) result = InsertAssetTimeoutResult();
      else error = mcpwire::Error{-32000, "forwarding failed: " + reply.error().text()};
    } else if (reply->error) {
      error = reply->error;
    } else {
      result = std::move(reply->result);
    }
  }
  std::string out = "{";
  auto sep = [&] {
    if (out.size() > 1) out += ',';
  };
  if (!requestID.empty()) {
    sep();
    out += "\"requestId\":" + base::jsonQuote(requestID);
  }
  if (!result.empty()) {
    sep();
    out.reserve(out.size() + result.size() + 64);
    out += "\"result\":";
    base::appendCompactJson(out, result);
  }
  if (error) {
    sep();
    out += "\"error\":" + encodeErrorObject(*error);
  }
  return out + "}";
}

}  // namespace kavrino::studiomcp
