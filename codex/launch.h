// The warm app-server of a chat: reused while nothing it was launched with changed,
// otherwise retired and launched anew (executable, arguments from the runtime, MCP and
// credits neighbours, environment, the initialize handshake with one retry). Also the
// steering entry of a running Codex turn.
//
// Threading: runs on the caller's task (a turn or the prewarm). The session's mu is taken
// only for short reads and writes, never across the launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "codex/app_server_client.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

struct CodexLaunch {
  CodexClientPtr client;
  std::string mcpHealthLogPath;  // the product MCP server's log file
  std::string mcpLaunchSummary;
};

// generation: the chat's codexLifecycleGeneration() the caller's work began under (read
// on entry when absent). Nothing is started, and the turn's interruption is returned,
// once the chat was stopped, retired or torn down since; an app-server that does start
// is registered where the teardown reaches it until the chat adopts it.
base::Result<CodexLaunch> ensurePersistentCodexClient(session::ClaudeSession& session, const std::string& mcpConfigPath,
                                                      bool credits, const std::string& routePriority,
                                                      const std::string& billingTurnID,
                                                      std::optional<uint64_t> generation = std::nullopt);
// What a launch of the chat's app-server depends on and cannot change afterwards: the warm
// app-server serves a turn only while these are what it was launched with.
struct CodexLaunchInputs {
  std::string apiKey;
  std::string mcpConfigPath;
  bool credits = false;
  std::string routePriority;
  std::string billingTurnID;
  std::string providerBaseURL;  // the turn proxy; an app-server launched without one fits any
  std::string codexHome;        // the recovery Codex home; "" for the user's own
};

// The chat's cached app-server as a launch finds it.
struct CodexWarmClient {
  bool present = false;
  bool persistentRunning = false;
  bool alive = false;           // its process runs and takes requests
  bool runtimeChanged = false;  // the runtime was repaired, or its main/host pair went stale, since it started
  bool planCurrent = true;      // the user's config.toml still gives the MCP launch plan it started with
  CodexLaunchInputs launchedWith;
};

enum class CodexWarmClientVerdict {
  launchFresh,           // no cached app-server
  reuse,                 // it serves this launch unchanged
  restartConfigChanged,  // alive, but the runtime, the plan or an input changed
  restartDeadEngine,     // held, but no longer running
};
CodexWarmClientVerdict codexWarmClientVerdict(const CodexWarmClient& warm, const CodexLaunchInputs& wanted);

// The parts of an app-server command line, in the order they are given.
struct CodexAppServerArgParts {
  std::vector<std::string> agent{};            // the agent roles and multi-agent switch
  std::vector<std::string> inlineDisable{};    // the plan's one inline table of switched-off servers
  std::vector<std::string> mcp{};              // the product and user MCP servers
  std::vector<std::string> provider{};         // the credits provider
  std::vector<std::string> disabledServers{};  // config servers switched off by name
  bool codeModeOff = false;                    // no usable code-mode host: direct tool calls
  bool recoveryHome = false;                   // credentials stay in memory, not in the recovery home
};
// "app-server" and its overrides, the security overrides once and last.
std::vector<std::string> codexAppServerArgs(const CodexAppServerArgParts& parts);

// Always launches anew.
base::Result<CodexLaunch> restartPersistentCodexClient(session::ClaudeSession& session, const std::string& mcpConfigPath,
                                                       bool credits, const std::string& routePriority,
                                                       const std::string& billingTurnID);

// The five security overrides, once, at the end; earlier copies are dropped.
std::vector<std::string> withCodexSecurityOverridesLast(const std::vector<std::string>& args);
bool isRetryableCodexInitializeError(const base::Error* err);

// Steers the user's further input into the running turn.
base::Status SteerCodexPrompt(session::ClaudeSession& session, const std::string& text,
                              const std::vector<desktopwire::PromptImage>& images);

// The pause between the two initialize attempts (250 ms) and the initialize time-out
// (60 s); tests shorten them.
void setInitializeTimingForTesting(std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout);

}  // namespace kavrino::codex
