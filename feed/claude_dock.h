// What the agents dock learns from Claude Code's stream: a Task (or Agent) tool use
// starts a sub-agent, the sub-agent's own assistant events name its model, its tool uses
// become its activity, and the Task tool result ends it. The Claude stream interpreter
// calls these in its own order; the sub-agent registry (playtest and background runs)
// stays with the interpreter, which passes in whether a run went to the background.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "feed/subagent_dock.h"

namespace kavrino::feed {

// "task", "agent", "mcp__task" or "mcp__claude__task", any case.
bool isClaudeTaskToolName(std::string_view name);
// The playtest agent's type, compared in canonical form ("roblox_tester", " Roblox-Tester ").
bool isPlaytestAgentType(std::string_view subagentType);
bool claudeSubagentIsAsyncLaunchAck(std::string_view text);
std::string claudeToolResultText(const base::Json& content);

struct SubagentReport {
  std::string report;
  bool asyncAck = false;
};
SubagentReport claudeSubagentToolResultReport(const base::Json& content);

// A Task tool use starts an agent under its tool-use id.
void dockClaudeAgentToolUse(subagentDock& dock, std::string_view toolUseID, std::string_view toolName,
                            std::string_view parentToolUseID, const Emitter& emit, std::string_view toolInput);
// An assistant event of a sub-agent names its model; answers the trimmed parent id.
std::string dockClaudeSubagentEvent(subagentDock& dock, std::string_view parentToolUseID, const base::Json& message,
                                    const Emitter& emit);
// A sub-agent's tool use becomes its activity, for agents the dock knows.
void dockClaudeSubagentHint(subagentDock& dock, std::string_view agentID, std::string_view hintContent,
                            const Emitter& emit);
// The Task tool result ends a foreground agent; runIsBackground comes from the registry.
void dockClaudeAgentToolResult(subagentDock& dock, std::string_view toolUseID, const base::Json& content, bool isError,
                               bool runIsBackground, const Emitter& emit);
// Sends the "working_hint" of a tool use; a sub-agent's hint also updates its card and
// carries its "agent_id".
void emitClaudeToolUseHint(subagentDock& dock, std::string_view toolName, std::string_view toolInput,
                           std::string_view parentToolUseID, const Emitter& emit);

}  // namespace kavrino::feed
