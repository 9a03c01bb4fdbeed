/*
 * Brings the asset tools of a local Studio hub into the agent's tool list and passes their calls
 * on to that hub. Listing fetches the hub's tools, keeps the known names, turns each into an entry
 * with a cleaned schema and merges them behind the service's own. A call drops the agent prefix,
 * goes through the same one-shot WebSocket exchange and comes back with the caller's id. A failed
 * listing only leaves the imported tools out, while a failed call becomes an error or time-out
 * answer for the agent.
 */
#include "mcp/studio_imports.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/net/addr.h"
#include "base/net/websocket_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"
#include "internal/studiomcp/records.h"
#include "mcp/edge_budget.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"

namespace kavrino::mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kImportedToolsFetchTimeout = 1500ms;
// The hub waits 5 s (insert) and 60 s (others) for Studio; these outlast it.
constexpr auto kImportedInsertTimeout = 6s;
constexpr auto kImportedCallTimeout = 70s;

constexpr std::string_view kOutOfDateHint =
    " Roblox rejected this tool call as incompatible. This can involve the proxy request format or an outdated Roblox "
    "Studio/StudioMCP.exe. Update Kavrino and Roblox Studio, then restart both. If it persists, preserve the exact "
    "tool error and app versions for support; repeated reinstalls or deleting Roblox version folders are not a "
    "verified fix.";

// Returns a view into the argument, so a caller that passes a temporary must copy the result
// within the same statement.
std::string_view withoutImportPrefix(std::string_view name) {
  if (base::startsWith(name, kAgentMCPToolPrefix)) name.remove_prefix(kAgentMCPToolPrefix.size());
  return name;
}

}  // namespace

bool isImportedStudioMCPTool(std::string_view bareName) {
  for (const auto& n : importedStudioMCPToolNames()) {
    if (n == bareName) return true;
  }
  return false;
}

// Blank descriptions and schemas are left out rather than sent empty, and a schema that does not
// parse is dropped while the entry stays.
base::Json studioMCPToolDefToMap(const std::string& name, const std::string& description, const std::string& schema) {
  base::Json entry = base::Json::object();
  entry["name"] = name;
  base::Json icon = base::Json::object();
  icon["src"] = kavrinoToolIconURL();
  icon["mimeType"] = "image/png";
  icon["sizes"] = base::Json::array({"64x64"});
  entry["icons"] = base::Json::array({icon});
  if (!base::trimSpace(description).empty()) entry["description"] = description;
  if (!base::trimSpace(schema).empty()) {
    auto doc = base::parseJson(sanitizeImportedStudioToolSchema(schema));
    if (doc) entry["inputSchema"] = std::move(*doc);
  }
  return entry;
}

// Makes studio_id optional for the agent: it leaves the required list and its description says so,
// so required [studio_id, query] becomes [query]. Text that is not a JSON object is returned as
// given.
std::string sanitizeImportedStudioToolSchema(const std::string& schema) {
  auto doc = base::parseJson(schema);
  if (!doc || !doc->is_object()) return schema;
  bool changed = false;
  if (auto it = doc->find("required"); it != doc->end() && it->is_array()) {
    base::Json kept = base::Json::array();
    for (const auto& e : *it) {
      if (!(e.is_string() && e.get<std::string>() == "studio_id")) kept.push_back(e);
    }
    if (kept.size() != it->size()) {
      *it = std::move(kept);
      changed = true;
    }
  }
  if (auto props = doc->find("properties"); props != doc->end() && props->is_object()) {
    if (auto sid = props->find("studio_id"); sid != props->end() && sid->is_object()) {
      (*sid)["description"] = "Optional. Omit to use the currently connected Roblox Studio.";
      changed = true;
    }
  }
  // Unchanged text goes back byte for byte; a reprint would reorder members and turn 1.50 into
  // 1.5.
  return changed ? base::dumpJsonSorted(*doc) : schema;
}

base::Result<mcpwire::Response> callLocalStudioMCPProxy(std::chrono::milliseconds timeout, const std::string& jsonrpc,
                                                        const std::string& id, const std::string& method,
                                                        const std::string& params) {
  if (timeout <= 0ms) timeout = 5s;
  std::string addr = studiomcp::DefaultAddr();
  auto hp = base::net::splitHostPort(addr);
  if (!hp) return base::fail(hp.error());
  // The local token goes only to a hub on this computer.
  if (!base::net::isLoopbackHost(hp->host)) {
    return base::fail(fmt::format("studio MCP proxy address {} is not a loopback address", base::goQuote(addr)));
  }
  base::net::WebSocketDialOptions options;
  options.handshakeTimeout = timeout;
  // Without a readable token the dial still goes ahead, just with no subprotocol header.
  if (auto token = localapi::ReadToken(); token && !token->empty()) {
    options.headers.set("Sec-WebSocket-Protocol", std::string(localapi::kAppSubprotocol) + ", " +
                                                      std::string(localapi::kAuthSubprotocolPrefix) + *token);
  }
  auto conn = base::net::dialWebSocket("ws://" + addr + "/proxy", options);
  if (!conn) return base::fail(conn.error());
  // The clock starts after the handshake, and the write and the read share it. With 1500 ms, the
  // handshake may take up to 1500 ms and the exchange another 1500 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // Never below 1 ms, so a spent budget is not passed on as zero or a negative time.
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  mcpwire::Request req{jsonrpc, id, method, params};
  auto close = [&] { (void)(*conn)->closeNetwork(); };
  if (auto s = (*conn)->writeText(mcpwire::encodeRequest(req), left()); !s) {
    close();
    return base::fail(s.error());
  }
  auto msg = (*conn)->readWithin(left());
  // The connection is closed before the answer is checked, so the failed and the good path both
  // release it.
  close();
  if (!msg) return base::fail(msg.error());
  return mcpwire::parseResponse(*msg);
}

std::vector<base::Json> fetchImportedStudioMCPTools(MCPProxy& proxy) {
  // The id is passed as JSON text, hence the quotes inside the string.
  auto resp = callLocalStudioMCPProxy(kImportedToolsFetchTimeout, "2.0", "\"kavrino-studio-tools-list\"", "tools/list", "");
  if (!resp) {
    proxy.logf("studio_mcp imported_tools unavailable err={}", base::goQuote(resp.error().text()));
    return {};
  }
  if (resp->Error) {
    proxy.logf("studio_mcp imported_tools error={}", base::goQuote(resp->Error->Message));
    return {};
  }
  // An empty result is read as JSON null, so the parser is not handed empty text.
  auto tools = studiomcp::parseToolsListResult(resp->Result.empty() ? "null" : resp->Result);
  if (!tools) {
    proxy.logf("studio_mcp imported_tools parse_error={}", base::goQuote(tools.error().text()));
    return {};
  }
  std::vector<base::Json> out;
  for (const auto& t : *tools) {
    if (isImportedStudioMCPTool(t.name)) out.push_back(studioMCPToolDefToMap(t.name, t.description, t.inputSchema));
  }
  return out;
}

std::vector<base::Json> appendImportedStudioTools(MCPProxy& proxy, std::vector<base::Json> tools) {
  return mergeImportedStudioTools(std::move(tools), fetchImportedStudioMCPTools(proxy));
}

// Names are compared without the agent prefix, so a service entry mcp__kavrino__insert_asset keeps
// out an imported insert_asset.
std::vector<base::Json> mergeImportedStudioTools(std::vector<base::Json> tools, std::vector<base::Json> imported) {
  if (imported.empty()) return tools;
  std::set<std::string, std::less<>> names;
  for (const auto& t : tools) {
    // An entry without a usable name reserves nothing but still stays in the list.
    if (!t.is_object()) continue;
    auto it = t.find("name");
    if (it == t.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    names.insert(std::string(withoutImportPrefix(it->get<std::string>())));
  }
  // Each imported entry must have a string name, as studioMCPToolDefToMap gives it.
  for (auto& t : imported) {
    std::string name(withoutImportPrefix(t["name"].get<std::string>()));
    // insert reports false for a name already seen, which also drops a second imported entry of
    // that name.
    if (name.empty() || !names.insert(name).second) continue;
    tools.push_back(std::move(t));
  }
  return tools;
}

std::string annotateStudioMCPOutOfDateError(const std::string& message) {
  if (base::toLowerAscii(message).find("out of date") == std::string::npos) return message;
  // The message still contains the trigger words once the hint is on it, so this check keeps a
  // second pass from adding it again.
  if (message.find(kOutOfDateHint) != std::string::npos) return message;
  return message + std::string(kOutOfDateHint);
}

std::pair<std::string, bool> annotateStudioMCPOutOfDateToolResult(
    const std::string& result, const std::function<void(const std::string&)>& observer) {
  auto doc = base::parseJson(result);
  if (!doc || !doc->is_object()) return {result, false};
  bool changed = false;
  if (auto content = doc->find("content"); content != doc->end() && content->is_array()) {
    for (auto& item : *content) {
      if (!item.is_object()) continue;
      auto text = item.find("text");
      if (text == item.end() || !text->is_string()) continue;
      std::string t = text->get<std::string>();
      // Sees the text before the hint is added, and also texts that stay unchanged.
      if (observer) observer(t);
      std::string annotated = annotateStudioMCPOutOfDateError(t);
      if (annotated != t) {
        *text = annotated;
        changed = true;
      }
    }
  }
  if (!changed) return {result, false};
  return {base::dumpJsonSorted(*doc), true};
}

mcpwire::Response handleImportedStudioMCPToolCall(MCPProxy& proxy, const std::string& id, const std::string& rawName,
                                                  const base::Json& arguments) {
  std::string name(withoutImportPrefix(rawName));
  std::string params = "{\"name\":" + base::jsonQuote(name) + ",\"arguments\":" + base::dumpJson(arguments) + "}";
  bool insert = studiomcp::IsInsertAssetTool(name);
  auto resp = callLocalStudioMCPProxy(insert ? kImportedInsertTimeout : kImportedCallTimeout, "2.0", id, "tools/call",
                                      params);
  if (!resp) {
    proxy.logf("studio_mcp imported_tool_call name={} err={}", base::goQuote(name), base::goQuote(resp.error().text()));
    // A time-out of an insert is answered with a tool result of its own; other failures become a
    // JSON-RPC error with code -32000.
    if (insert && studiomcp::IsToolTimeout(&resp.error())) {
      return mcpwire::resultResponse(id, studiomcp::InsertAssetTimeoutResult());
    }
    return mcpwire::errorResponse(id, -32000, "Studio MCP proxy call failed: " + resp.error().text());
  }
  mcpwire::Response out = *resp;
  out.JSONRPC = "2.0";
  // The caller's id replaces the one in the hub's answer, so the agent can match the reply to its
  // request.
  out.ID = id;
  if (out.Error) {
    proxy.logf("studio_mcp imported_tool_error name={} code={} message={}", base::goQuote(name), out.Error->Code,
               base::goQuote(out.Error->Message));
    out.Error->Message = annotateStudioMCPOutOfDateError(out.Error->Message);
    // A JSON-RPC response carries either an error or a result, so the result is emptied here.
    out.Result.clear();
  } else if (hasToolError(&out)) {
    auto [annotated, changed] = annotateStudioMCPOutOfDateToolResult(out.Result, [&](const std::string& text) {
      proxy.logf("studio_mcp imported_tool_error name={} isError=true message={}", base::goQuote(name),
                 base::goQuote(text));
    });
    if (changed) out.Result = annotated;
  }
  return out;
}

}  // namespace kavrino::mcp
