// The local steps around the Studio script and playtest tools that the service runs:
// what they record before forwarding, and what they report to the chat afterwards.
// installScriptToolSteps registers them with the tool call dispatcher; call it once at
// start-up, before the MCP server is made.
#pragma once

#include <string>

#include "internal/mcpwire/wire.h"
#include "mcp/tool_steps.h"

namespace kavrino::sourcecontrol {

// What the pre-steps of one call hand to its post-steps (held in ToolCall::prepared).
struct ScriptCallState {
  std::string playtestScriptID;  // recorded by this call
  std::string command;           // Lua as the agent sent it, unwrapped
  std::string diffMarker;        // of the edit-context wrapping
  std::string commitPath;        // set only when the commit read the mirror file
  std::string commitContent;
};

// The call's state, made on first use. A call whose prepared slot holds something else
// gets none from scriptCallStateIf.
ScriptCallState& scriptCallState(mcp::ToolCall& call);
const ScriptCallState* scriptCallStateIf(const mcp::ToolCall& call);

// Post-steps: the Lua's output shown in the chat, and playtest screenshots in any result
// attached to this call's or the last playtest script.
void reportCommandOutput(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp);
void reportPlaytestScreenshots(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp);

void installScriptToolSteps();

}  // namespace kavrino::sourcecontrol
