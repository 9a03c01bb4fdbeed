// The Blender tools of the agents' MCP server: the version gate every Blender tool passes
// first, run_python, screenshot, the export step of the import into Studio, the rule added
// to run_python's description, and the one call that installs them into `mcp`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "blender/client.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
struct ToolCall;
}  // namespace kavrino::mcp

namespace kavrino::blender {

struct ReadyBlender {
  BlenderClient client;
  BlenderHealth health;
};
// A usable Blender whose adapter is the published one (or at least minimum): adopts,
// recovers or launches, restarts for an adapter update keeping the scene, queues notices.
base::Result<ReadyBlender> ensureCurrentBlender(mcp::MCPProxy& proxy, const std::string& minimum);
// Queues the blocked-Documents notice once per session while the marker exists.
void noteBlockedDocuments(mcp::MCPProxy& proxy);

mcpwire::Response handleBlenderRunPython(mcp::MCPProxy& proxy, mcp::ToolCall& call);
mcpwire::Response handleBlenderScreenshot(mcp::MCPProxy& proxy, mcp::ToolCall& call);
std::string prepareBlenderImport(mcp::MCPProxy& proxy, mcp::ToolCall& call);

std::string formatBlenderRunResult(bool ok, const std::string& output, const std::optional<std::string>& error,
                                   const std::optional<std::string>& result);
// run_python's time-out in seconds: a positive finite number, at most 600; else 60.
double blenderRunTimeoutSeconds(const base::Json& arguments);
std::vector<base::Json> addCreditsModeBlenderFileRule(std::vector<base::Json> tools);

// Installs the handlers, the import's export step and the description rule into `mcp`.
void installBlenderTools();

}  // namespace kavrino::blender
