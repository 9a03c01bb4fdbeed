// Claude Code's sub-agents: the Task (Agent) tool starts them, their events arrive on the
// same stream marked with the parent tool-use id, and they end with the tool's result
// (foreground) or a "task_notification" system event (background). This topic reads that
// traffic with the per-session run registry (claudeSubagentRegistry in session_members.h):
// the playtest agent's report as "playtest_result" and its text as "subagent_text", the
// Agents dock observations, and the tool-use status hints of the main agent and its
// sub-agents.
//
// None of the functions over the session holds a lock while it calls the dock, the
// stream callback or a hook.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

// The registry's cap and the names it recognises runs by live with the registry.
using session::isClaudePlaytestAgentType;
using session::isClaudeTaskToolName;
using session::kClaudeSubagentRegistryCap;

// Text that only echoes a tool call: starts with "[Tool Call]", "Input:" or "mcp__".
bool isToolCallText(std::string_view text);

// A task event of an agent: its subagent_type is not blank or its task_type names an agent.
bool isClaudeAgentTask(const base::Json& event);
bool claudeSubagentIsAsyncLaunchAck(std::string_view text);
// The text of a tool result's content: a string, or the text blocks of a list joined
// with line feeds.
std::string claudeToolResultText(const base::Json& content);
struct SubagentReport {
  std::string report;
  bool asyncLaunchAck = false;
};
// The sub-agent's report inside a Task tool result, without the CLI's framing.
SubagentReport claudeSubagentToolResultReport(const base::Json& content);
std::string claudePlaytestNotificationReport(const base::Json& event);
// A "task_updated" event whose patch moves the task into the background.
bool claudeTaskUpdateBackgrounds(const base::Json& event);
// The dock state of a task status: "finished", "failed", "stopped" or empty.
std::string claudeTaskState(std::string_view status);

// A partial update of one agent's dock entry. Empty fields change nothing.
struct subagentObservation {
  std::string parentID{};
  std::string provider{};
  std::string kind{};
  std::string title{};
  std::string model{};
  std::string state{};
  std::optional<bool> background{};
  bool playtest = false;
  std::string activity{};
  int64_t tokens = 0;
  int toolCount = 0;
  int toolDelta = 0;
  std::string summary{};
  std::string error{};
  bool titleIsFallback = false;  // title only fills an empty title and does not pin it
  std::string role{};
  std::string prompt{};
  bool allowReopen = false;  // "running" may replace a terminal state
};

// What this topic needs of the agent activity feed. The feed installs these at start-up;
// until then there is no dock (observations go nowhere, no agent is known) and no status
// hint for any tool.
struct ClaudeFeedHooks {
  // The session's dock: merge an observation (the emitter sends "subagent_update").
  std::function<void(session::ClaudeSession&, const std::string& agentID, const session::StreamCallback& emitter,
                     const subagentObservation&)>
      observe;
  std::function<bool(session::ClaudeSession&, const std::string& agentID)> known;
  // The "working_hint" content (JSON text) of a tool use, when it has one.
  std::function<std::optional<std::string>(const std::string& toolName, const base::Json& input)>
      toolUseWorkingHintContent;
  std::function<std::string(const std::string& text)> subagentFirstLine;
  std::function<std::string(const std::string& hintContent)> subagentHintActivity;
  std::function<std::string(const std::string& hintContent, const std::string& agentID)> withHintAgentID;
};
void setClaudeFeedHooks(ClaudeFeedHooks hooks);
// Whether the session's Agents dock has an entry for the agent; false without a dock.
bool claudeDockKnowsAgent(session::ClaudeSession& s, const std::string& agentID);

// --- Sub-agents and Task events of a session. The callback may be empty.
void emitClaudeSubagentText(session::ClaudeSession& s, const std::string& parentToolUseID, const std::string& text,
                            const session::StreamCallback& callback);
void handleClaudeSubagentToolResult(session::ClaudeSession& s, const std::string& toolUseID, const base::Json& content,
                                    const session::StreamCallback& callback);
void handleClaudeTaskBackgrounded(session::ClaudeSession& s, const base::Json& event);
void handleClaudeTaskNotification(session::ClaudeSession& s, const session::StreamCallback& callback,
                                  const base::Json& event);
void dockClaudeAgentToolUse(session::ClaudeSession& s, const std::string& toolUseID, const std::string& toolName,
                            const std::string& parentToolUseID, const session::StreamCallback& callback,
                            const base::Json& input);
std::string dockClaudeSubagentEvent(session::ClaudeSession& s, const std::string& parentToolUseID,
                                    const base::Json& message, const session::StreamCallback& callback);
void dockClaudeSubagentHint(session::ClaudeSession& s, const std::string& agentID, const std::string& hintContent,
                            const session::StreamCallback& callback);
void dockClaudeTaskEvent(session::ClaudeSession& s, const session::StreamCallback& callback, const base::Json& event);
void dockClaudeAgentToolResult(session::ClaudeSession& s, const std::string& toolUseID, const base::Json& content,
                               bool isError, const session::StreamCallback& callback);
void emitClaudeToolUseHint(session::ClaudeSession& s, const std::string& toolName, const base::Json& input,
                           const std::string& parentToolUseID, const session::StreamCallback& callback);

}  // namespace kavrino::claude
