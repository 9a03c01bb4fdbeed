// What the Studio MCP hub shares with the agents' MCP server: Studio's tool records, the
// insert-asset rules, the hub's address, and the live hub reference of this process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::studiomcp {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:13469";
inline constexpr std::string_view kAgentToolPrefix = "mcp__kavrino__";

// One of Studio's tools; description and inputSchema (raw JSON) are left out when empty.
struct ToolDef {
  std::string name;
  std::string description;
  std::string inputSchema;
};
// {"name","description","inputSchema"} in that order.
std::string encodeToolDef(const ToolDef& t);
std::string encodeToolDefs(const std::vector<ToolDef>& tools);
// The "tools" of a tools/list result; fails when it is not of that shape.
base::Result<std::vector<ToolDef>> parseToolsListResult(std::string_view raw);

// KAVRINO_STUDIO_MCP_ADDR trimmed, else "127.0.0.1:13469"; read at every call.
std::string DefaultAddr();

// "insert_asset", or a name ending in "__insert_asset", after trimming and one leading
// agent MCP prefix.
bool IsInsertAssetTool(std::string_view name);
// A network or system time-out, or a text containing "timeout waiting for response".
bool IsToolTimeout(const base::Error* err);
// {"content":[{"text":...,"type":"text"}]} with "isError": true when asked; sorted keys.
std::string studioMCPToolTextResult(std::string_view text, bool isError);
std::string InsertAssetTimeoutResult();

// How long the hub waits for Studio. KAVRINO_STUDIO_MCP_BUDGETS_FOR_TESTING
// ("handshake_ms,call_ms,insert_ms"), read once, shortens them for end-to-end tests.
struct Budgets {
  std::chrono::milliseconds handshake{30000};
  std::chrono::milliseconds call{60000};
  std::chrono::milliseconds insertAsset{5000};
};
const Budgets& budgets();
std::chrono::milliseconds studioMCPToolCallTimeout(std::string_view toolName);

// The hub as the rest of the process sees it: the core server publishes the one that
// bound its port, the rebinder replaces it, the health route and shutdown read it.
class LiveProxy {
 public:
  virtual ~LiveProxy() = default;
  virtual std::string port() const = 0;
  virtual base::Status shutdown(const base::ContextPtr&) { return {}; }
  virtual std::optional<base::Json> statusSnapshot() const { return std::nullopt; }
};
using LiveProxyPtr = std::shared_ptr<LiveProxy>;
LiveProxyPtr currentStudioMCPProxy();
void setCurrentStudioMCPProxy(LiveProxyPtr proxy);

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep);
// A peer's text as a log line shows it: its first 1024 characters, then "…" when it goes on,
// so that a line is never a copy of a message.
std::string logExcerpt(std::string_view text);

// Strict standard base64, with or without its closing "=" signs; line breaks are skipped.
base::Result<std::string> decodeBase64(std::string_view text, bool padded);

}  // namespace kavrino::studiomcp
