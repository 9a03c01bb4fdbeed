/*
 * Supplies the local work done before and after the Studio script and playtest tools. A pre-step
 * notes the Lua source, a playtest id or a diff marker in the call's ScriptCallState, and the
 * post-steps of the same call read it to report output, script diffs and screenshots to the chat.
 * Other post-steps hand the response to a handler that may replace it. installScriptToolSteps ties
 * the steps to tool names.
 */
#include "sourcecontrol/script_tool_steps.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "sourcecontrol/agent_contract.h"
#include "sourcecontrol/commit_step.h"
#include "sourcecontrol/edit_context.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/request_script.h"
#include "sourcecontrol/state_ingest.h"

namespace kavrino::sourcecontrol {
namespace {

// The id is the wall clock in nanoseconds since the epoch behind a fixed prefix, so ids made later
// normally carry a larger number.
std::string newPlaytestScriptID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "playtest-script-" + std::to_string(ns.count());
}

// The Lua test tools: the source is `script`, else `code`, when it is a text.
mcp::ToolPreStep recordPlaytestScript(std::string runContext) {
  // The context is captured by value because the step is stored and run long after
  // recordPlaytestScript has returned.
  return [runContext](mcp::MCPProxy& proxy, mcp::ToolCall& call) -> std::string {
    const base::Json* source = nullptr;
    // "script" is tried first. If it is missing or not a string, "code" still gets its chance.
    for (const char* key : {"script", "code"}) {
      auto it = call.arguments.find(key);
      if (it != call.arguments.end() && it->is_string()) {
        source = &*it;
        break;
      }
    }
    // Nothing is recorded without a source text, so the proxy keeps the id of the previous
    // playtest script.
    if (source == nullptr) return "";
    auto& state = scriptCallState(call);
    state.playtestScriptID = newPlaytestScriptID();
    state.command = source->get<std::string>();
    // Kept on the proxy as well as in the call, so that a later call with no script of its own can
    // still attach its screenshots to this one.
    proxy.setLastPlaytestScriptID(state.playtestScriptID);
    sendPlaytestScriptToUI(proxy.sessionID(), state.playtestScriptID, runContext, state.command);
    return "";
  };
}

// One factory serves start and stop: the two flags passed on are opposites, so exactly one event
// kind is looked for. No event is sent when the answer does not show success.
mcp::ToolPostStep reportPlaytestLifecycle(bool isStart) {
  return [isStart](mcp::MCPProxy& proxy, mcp::ToolCall&, mcpwire::Response& resp) {
    std::string event = mcp::successfulPlaytestLifecycleEvent(isStart, !isStart, &resp);
    if (!event.empty()) sendPlaytestEventToUI(proxy.sessionID(), event);
  };
}

// Replaces the Lua argument with a wrapped version whose marker lets the post-step find the script
// diffs in the answer. Missing, non-text or blank Lua is logged and left as it was.
std::string wrapEditContextLua(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto lua = call.arguments.find("lua");
  if (lua == call.arguments.end() || !lua->is_string()) {
    proxy.logf("tools/call edit_diff_wrap_skipped name={} reason=no_lua_argument", base::goQuote(call.name));
    return "";
  }
  // A copy, because the argument is overwritten below while the original text is still needed for
  // the log and the state.
  std::string code = lua->get<std::string>();
  if (base::trimSpace(code).empty()) {
    proxy.logf("tools/call edit_diff_wrap_skipped name={} lua_len={}", base::goQuote(call.name), code.size());
    return "";
  }
  auto [wrapped, marker] = wrapStudioEditContextLua(code);
  call.arguments["lua"] = std::move(wrapped);
  // Goes with the assignment above: it marks that the arguments no longer match what the agent
  // sent.
  call.argumentsChanged = true;
  proxy.logf("tools/call edit_diff_wrap_applied name={} lua_len={}", base::goQuote(call.name), code.size());
  auto& state = scriptCallState(call);
  // The unwrapped text is stored, so the chat shows the agent's own Lua. The move has to come
  // after the log line, which still reads code.size().
  state.command = std::move(code);
  state.diffMarker = std::move(marker);
  return "";
}

void reportEditContextDiffs(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
  // Neither a protocol error nor a tool error is searched for diffs.
  if (resp.Error || mcp::hasToolError(&resp)) return;
  const ScriptCallState* state = scriptCallStateIf(call);
  // When the pre-step skipped wrapping there is no marker. The extraction still runs, with an
  // empty one.
  std::string marker = state != nullptr ? state->diffMarker : "";
  auto changes = extractStudioEditScriptDiffs(&resp, marker);
  auto counts = emitStudioEditScriptDiffs(proxy.sessionID(), proxy.launchMessageIndex(), changes,
                                          [&proxy](const std::string& path, const std::string& err) {
                                            proxy.logf("tools/call edit_diff_emit_failed path={} err={}",
                                                       base::goQuote(path), base::goQuote(err));
                                          });
  proxy.logf("tools/call edit_diff_processed name={} changes={} emitted={} skipped={}", base::goQuote(call.name),
             changes.size(), counts.emitted, counts.skipped);
}

// The result handlers that place scripts on disk replace the answer.
mcp::ToolPostStep replacingPostStep(
    std::function<mcpwire::Response(mcp::MCPProxy&, const base::Json&, mcpwire::Response)> handler,
    bool succeededOnly) {
  return [handler = std::move(handler), succeededOnly](mcp::MCPProxy& proxy, mcp::ToolCall& call,
                                                       mcpwire::Response& resp) {
    if (succeededOnly && (resp.Error || mcp::hasToolError(&resp))) return;
    // The old response is moved into the handler, so whatever the handler returns is all that
    // remains of it.
    resp = handler(proxy, call.arguments, std::move(resp));
  };
}

}  // namespace

// The pointer form of any_cast gives null for an empty slot or another type instead of throwing.
// In both cases a fresh state is put in, and a value of another type is lost. The reference holds
// until prepared is assigned again.
ScriptCallState& scriptCallState(mcp::ToolCall& call) {
  if (auto* state = std::any_cast<ScriptCallState>(&call.prepared)) return *state;
  call.prepared = ScriptCallState{};
  return *std::any_cast<ScriptCallState>(&call.prepared);
}

// Does not create a state, so null is the normal result for a call whose pre-step recorded
// nothing. Callers must test for it.
const ScriptCallState* scriptCallStateIf(const mcp::ToolCall& call) {
  return std::any_cast<ScriptCallState>(&call.prepared);
}

// Needs both a recorded command and some output that is not blank. Only resp.Error stops it, not a
// tool error, so the text of a Lua run that failed can still be shown.
void reportCommandOutput(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
  const ScriptCallState* state = scriptCallStateIf(call);
  if (state == nullptr || base::trimSpace(state->command).empty() || resp.Error) return;
  std::string output = mcp::extractToolResultText(&resp);
  if (base::trimSpace(output).empty()) return;
  (void)sendStudioCommandOutputToUI(proxy.sessionID(), state->command, truncateCommandOutputForUI(std::move(output)));
}

void reportPlaytestScreenshots(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
  const ScriptCallState* state = scriptCallStateIf(call);
  // The call's own id comes first. A call that recorded none, such as one stopping the playtest,
  // falls back to the last script the proxy remembers.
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
  mcp::setToolStepsForTool("kavrino_edit_ctx_run_command",
                            {.pre = wrapEditContextLua, .post = reportEditContextDiffs});
  mcp::setToolStepsForTool("kavrino_sourcecontrol_commitscript", commitScriptSteps());
  // Passes false, so the handler also sees failed answers, as with createscript. For movescript
  // the flag is true, and a failed move never reaches its handler.
  mcp::setToolStepsForTool("kavrino_sourcecontrol_requestscript",
                            {.post = replacingPostStep(handleRequestScriptResponse, false)});
  mcp::setToolStepsForTool("kavrino_sourcecontrol_createscript",
                            {.post = replacingPostStep(handleCreateScriptResponse, false)});
  mcp::setToolStepsForTool("kavrino_sourcecontrol_movescript",
                            {.post = replacingPostStep(handleMoveScriptResponse, true)});
  // Called directly and not through replacingPostStep, so nothing is assigned to resp here.
  mcp::setToolStepsForTool("kavrino_sourcecontrol_previewgrep",
                            {.post = [](mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
                              handlePreviewGrepResponse(proxy, call.arguments, resp);
                            }});
  mcp::setSourceControlStateRestorer(restoreSourceControlStateFromFile);
  // This report and the next are registered without a tool name, so they rely on the call's state
  // and the response to tell whether there is something to send.
  mcp::setPlaytestScreenshotReport(reportPlaytestScreenshots);
  mcp::setCommandOutputReport(reportCommandOutput);
}

}  // namespace kavrino::sourcecontrol
