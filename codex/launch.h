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
