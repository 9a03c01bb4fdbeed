#include "sourcecontrol/script_tool_steps.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/strings.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "sourcecontrol/posts.h"

namespace kavrino::sourcecontrol {
namespace {

std::string newPlaytestScriptID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "playtest-script-" + std::to_string(ns.count());
}

// The Lua test tools: the source is `script`, else `code`, when it is a text.
mcp::ToolPreStep recordPlaytestScript(std::string runContext) {
  return [runContext](mcp::MCPProxy& proxy, mcp::ToolCall& call) -> std::string {
    const base::Json* source = nullptr;
    for (const char* key : {"script", "code"}) {
      auto it = call.arguments.find(key);
      if (it != call.arguments.end() && it->is_string()) {
        source = &*it;
        break;
      }
    }
    if (source == nullptr) return "";
    auto& state = scriptCallState(call);
    state.playtestScriptID = newPlaytestScriptID();
    state.command = source->get<std::string>();
    proxy.setLastPlaytestScriptID(state.playtestScriptID);
    sendPlaytestScriptToUI(proxy.sessionID(), state.playtestScriptID, runContext, state.command);
    return "";
  };
}

mcp::ToolPostStep reportPlaytestLifecycle(bool isStart) {
  return [isStart](mcp::MCPProxy& proxy, mcp::ToolCall&, mcpwire::Response& resp) {
    std::string event = mcp::successfulPlaytestLifecycleEvent(isStart, !isStart, &resp);
    if (!event.empty()) sendPlaytestEventToUI(proxy.sessionID(), event);
  };
}

}  // namespace

ScriptCallState& scriptCallState(mcp::ToolCall& call) {
  if (auto* state = std::any_cast<ScriptCallState>(&call.prepared)) return *state;
  call.prepared = ScriptCallState{};
  return *std::any_cast<ScriptCallState>(&call.prepared);
}

const ScriptCallState* scriptCallStateIf(const mcp::ToolCall& call) {
  return std::any_cast<ScriptCallState>(&call.prepared);
}

void reportCommandOutput(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
  const ScriptCallState* state = scriptCallStateIf(call);
  if (state == nullptr || base::trimSpace(state->command).empty() || resp.Error) return;
  std::string output = mcp::extractToolResultText(&resp);
  if (base::trimSpace(output).empty()) return;
  (void)sendStudioCommandOutputToUI(proxy.sessionID(), state->command, truncateCommandOutputForUI(std::move(output)));
}

void reportPlaytestScreenshots(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
  const ScriptCallState* state = scriptCallStateIf(call);
  std::string id = state != nullptr && !state->playtestScriptID.empty() ? state->playtestScriptID
                                                                       : proxy.lastPlaytestScriptID();
  if (id.empty()) return;
  auto shots = mcp::extractPlaytestScreenshotsFromResponse(&resp);
  if (!shots.empty()) sendPlaytestScriptUpdateToUI(proxy.sessionID(), id, shots);
}

void installScriptToolSteps() {
  mcp::setToolStepsForTool("kavrino_test_run_server_lua", {.pre = recordPlaytestScript("server")});
  mcp::setToolStepsForTool("kavrino_test_run_client_lua", {.pre = recordPlaytestScript("client")});
  mcp::setToolStepsForTool("kavrino_test_start_playtest", {.post = reportPlaytestLifecycle(true)});
  mcp::setToolStepsForTool("kavrino_test_stop_playtest", {.post = reportPlaytestLifecycle(false)});
  mcp::setPlaytestScreenshotReport(reportPlaytestScreenshots);
  mcp::setCommandOutputReport(reportCommandOutput);
}

}  // namespace kavrino::sourcecontrol
