// Seams of the persistent Claude driver to subsystems that are built later or above it
// (prompt files, MCP configuration holds, the event interpreter, the latency trace, the
// Codex engine, the activity feed). Each is a process-wide function variable whose
// default means "not present"; the owner sets it at start-up (server/wiring.cpp) and
// tests swap it. Set them before any child starts; they are read without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "claude/stream_event.h"
#include "internal/desktopwire/messages.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

// What the output reader keeps per prompt; reset whenever a new prompt takes the child
// and whenever the reader itself completes a prompt.
struct PromptStreamState {
  bool hasAgentText = false;     // the prompt already produced user-visible output
  std::string lastTextResponse;  // shown at completion when nothing was streamed
  bool subagent = false;
  bool inputAcked = false;
  bool firstProviderEvent = false;
};

// The interpreter of one output event for the prompt that owns the child; answers
// whether the prompt's turn is complete. stillOwns() tells whether the prompt still
// owns the child; every message goes through sink, which drops it once it does not.
using StreamEventInterpreter =
    std::function<bool(session::ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine,
                       const session::StreamCallback& sink, PromptStreamState& state, int eventNumber,
                       const std::function<bool()>& stillOwns)>;

struct DriverHooks {
  // --- Prompt files (system prompts, agents and skills).
  // The Claude system prompt; default: the one-line fallback prompt.
  std::function<std::string(const std::string& projectDir, const std::string& apiKey, const std::string& customPrompt,
                            const std::shared_ptr<extensions::userSkillSet>& skills)>
      BuildSystemPrompt;
  // The agents JSON for "--agents"; default: empty (no flag).
  std::function<std::string(const std::string& apiKey)> BuildAgentsJSON;
  // A project edited as local files; default: false.
  std::function<bool(const std::string& projectDir)> isFileSyncMode;
  // Plan mode; default: KAVRINO_ENABLE_PLAN_MODE trimmed, lower-cased, one of 1/on/yes/true/enabled.
  std::function<bool()> isPlanModeEnabled;

  // --- MCP configuration files and user MCP servers.
  // Whether two configuration files name the same user MCP servers; default: true.
  std::function<bool(const std::string& a, const std::string& b)> sameUserMCPServers;
  // Marks a configuration file as no longer wanted; default: nothing.
  std::function<void(const std::string& path)> retireMCPConfig;
  // Moves the child's hold from oldPath to newPath; returns the new release function.
  // Default: keeps release when the path is the same, else releases it and holds nothing.
  std::function<std::function<void()>(const std::string& oldPath, const std::string& newPath,
                                      std::function<void()> release)>
      adoptPersistentMCPConfig;
  // Retires the file and drops the hold; default: calls release.
  std::function<void(const std::string& path, std::function<void()> release)> dropPersistentMCPConfig;
  // Retires every configuration file registered for the session; default: nothing.
  std::function<void(session::ClaudeSession&)> pruneMCPConfigs;
  // Adds the user MCP servers' secrets to the child's environment; returns the
  // environment and the start-up failures to queue. Default: unchanged, none.
  std::function<std::pair<std::vector<std::string>, std::vector<session::codexMCPStartupFailure>>(
      std::vector<std::string> env, const std::string& mcpConfigPath, const std::string& version)>
      claudeUserMCPSecretEnv;
  // Notes an output event for the MCP start-up status; default: nothing.
  std::function<void(session::ClaudeSession&, const ClaudeStreamEvent&, const std::string& label)> recordClaudeMCPStartupStatus;
  // Sends the queued MCP start-up failures; default: nothing.
  std::function<void(session::ClaudeSession&, const session::StreamCallback&)> emitPendingClaudeMCPStartupFailures;

  // --- Interpretation and background agents.
  // The stream event interpreter; default: a turn ends at a "result" event, and the last
  // assistant text is kept for the completion fallback.
  StreamEventInterpreter processStreamEventOwned;
  // The background-wait release takes this event (and its raw line, for the members the
  // parsed event does not keep); true drops it. Default: false.
  std::function<bool(session::ClaudeSession&, const ClaudeStreamEvent&, std::string_view rawLine)> observeBackgroundReleaseEvent;
  // An event that no prompt owns; default: nothing.
  std::function<void(session::ClaudeSession&, const ClaudeStreamEvent&, std::string_view rawLine)> forwardIdleBackgroundAgentEvent;
  // The user released this background task; default: false.
  std::function<bool(session::ClaudeSession&, const std::string& id)> isBackgroundReleased;
  // Flushes the Agents dock's throttled updates; default: nothing.
  std::function<void(session::ClaudeSession&, const session::StreamCallback&)> flushSubagentDock;
  // Context-window accounting (activity feed); default: nothing.
  std::function<void(session::ClaudeSession&)> resetClaudeContextWindowTurnState;
  std::function<void(session::ClaudeSession&, std::string_view rawLine, const std::string& model, const session::StreamCallback&)>
      emitClaudeContextUsageFromRawLine;

  // --- Latency trace of the active request: a named mark with an optional detail;
  // default: nothing.
  std::function<void(session::ClaudeSession&, std::string_view mark, std::string_view detail)> latencyMark;

  // --- The Codex engine: the user's stop and the session tear-down; default: nothing.
  std::function<void(session::ClaudeSession&)> interruptCodex;
  std::function<void(session::ClaudeSession&, bool keepMCPConfigs)> teardownCodex;

  // --- The Claude API proxy host when KAVRINO_CLAUDE_API_PROXY_URL is unset; default: empty.
  std::function<std::string()> claudeAPIProxyDefaultURL;
};

// The hooks in force. Every member is set (to its default when nobody set it).
DriverHooks& driverHooks();
// Restores every default (tests).
void resetDriverHooksForTesting();

}  // namespace kavrino::claude
