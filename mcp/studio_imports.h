// Roblox Studio's "search_asset" and "insert_asset", taken from the local Studio MCP hub
// into the agent's tool list and called through the hub, not through the service. Each
// exchange opens its own WebSocket to the hub; nothing is kept between calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {

class MCPProxy;

inline const std::vector<std::string>& importedStudioMCPToolNames() {
  static const std::vector<std::string> names = {"search_asset", "insert_asset"};
  return names;
}
bool isImportedStudioMCPTool(std::string_view bareName);

base::Json studioMCPToolDefToMap(const std::string& name, const std::string& description, const std::string& schema);
std::string sanitizeImportedStudioToolSchema(const std::string& schema);

// One request and one answer on a fresh connection to the hub's "/proxy". A zero or
// negative time-out means 5 s. Only a loopback hub is dialled.
base::Result<mcpwire::Response> callLocalStudioMCPProxy(std::chrono::milliseconds timeout, const std::string& jsonrpc,
                                                        const std::string& id, const std::string& method,
                                                        const std::string& params);

std::vector<base::Json> fetchImportedStudioMCPTools(MCPProxy& proxy);
std::vector<base::Json> appendImportedStudioTools(MCPProxy& proxy, std::vector<base::Json> tools);
// The service's entries in their order, then each imported one whose name (without the
// agent MCP prefix) is not there yet.
std::vector<base::Json> mergeImportedStudioTools(std::vector<base::Json> tools, std::vector<base::Json> imported);
mcpwire::Response handleImportedStudioMCPToolCall(MCPProxy& proxy, const std::string& id, const std::string& name,
                                                  const base::Json& arguments);

std::string annotateStudioMCPOutOfDateError(const std::string& message);
// The result with the hint added to its text items, and whether anything changed.
std::pair<std::string, bool> annotateStudioMCPOutOfDateToolResult(const std::string& result,
                                                                  const std::function<void(const std::string&)>& observer);

}  // namespace kavrino::mcp
