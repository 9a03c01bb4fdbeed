// Seams from runtimes/ to the modules above it (the Codex engine). Each is a process-wide
// function variable whose default is stated beside it; the server sets them at start-up
// (server/wiring.cpp, server/codex_wiring.cpp) and tests swap them. Read without a lock
// after start-up.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "session/session.h"

namespace kavrino::runtimes {

struct CodexRecoveryRestart {
  session::CodexEngineClientPtr client;
  std::string launchSummary;
  std::string mcpHealthLogPath;
};

struct RuntimeHooks {
  // Stops the Codex engine's launch warm-up, waiting at most the given time: true when
  // none runs (any more). Default: true, no warm-up running.
  std::function<bool(std::chrono::milliseconds longestWait)> stopCodexLaunchWarmup;
  // Shuts the session's app-server down and launches it again as a first launch does
  // (asking for the launch home anew). Default: fails with "Codex engine not available",
  // so a configuration recovery is not handled and the engine's error stands.
  std::function<base::Result<CodexRecoveryRestart>(session::ClaudeSession&, const std::string& mcpConfigPath,
                                                   bool credits, const std::string& routePriority,
                                                   const std::string& billingTurnID)>
      restartPersistentCodexClient;
};

// Every member is set (to its default when nobody set it).
RuntimeHooks& runtimeHooks();
// Puts every member back to its default.
void resetRuntimeHooksForTesting();

}  // namespace kavrino::runtimes
