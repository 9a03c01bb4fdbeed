// The "/proxy" clients: each message read through the budgeted JSON index and answered
// in its own shape (plain JSON-RPC, an envelope frame or a control frame of StudioMCP, a
// legacy "tool" request), the MCP methods the hub serves, and the tools_updated
// broadcasts to the envelope clients.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_spans.h"
#include "base/log.h"
#include "base/net/websocket.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/studiomcp/proxy.h"
#include "internal/studiomcp/studio_conn.h"

namespace kavrino::studiomcp {
namespace {

constexpr auto kClientWriteDeadline = std::chrono::seconds(30);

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

bool isBuiltinTool(std::string_view name) {
  return name == "list_roblox_studios" || name == "set_active_studio" || name == "kavrino_mouse_click" ||
         name == "kavrino_mouse_scroll" || name == "kavrino_keyboard_input" || name == "kavrino_keyboard_type" ||
         name == "kavrino_screenshot";
}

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

struct Proxy::MCPAnswer {
  std::string id{};
  std::string result{};
  std::optional<mcpwire::Error> error{};
};

// Reads the client's messages one at a time, each answered (when it has an answer) before
// the next is read, until reading or writing fails.
void Proxy::serveProxyClient(const std::shared_ptr<base::net::WebSocketConn>& ws, const std::string& remoteAddr) {
  KLOG("[STUDIO MCP] proxy client connected from {}", remoteAddr);
  auto client = std::make_shared<ProxyClient>();
  client->conn = ws;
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
