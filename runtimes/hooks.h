// What the runtimes need of the Codex engine above them. The engine sets these at
// start-up (server/wiring.cpp); read without a lock after that.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "claude/session.h"

namespace kavrino::runtimes {

struct CodexRecoveryRestart {
  claude::CodexEngineClientPtr client;
  std::string launchSummary;
  std::string mcpHealthLogPath;
};

struct RuntimeHooks {
  // Shuts the session's app-server down and launches it again as a first launch does
  // (asking for the launch home anew). Default: fails with "Codex engine not available",
  // so a configuration recovery is not handled and the engine's error stands.
  std::function<base::Result<CodexRecoveryRestart>(claude::ClaudeSession&, const std::string& mcpConfigPath,
                                                   bool credits, const std::string& routePriority,
                                                   const std::string& billingTurnID)>
      restartPersistentCodexClient;
};

// Every member is set (to its default when nobody set it).
RuntimeHooks& runtimeHooks();
void resetRuntimeHooksForTesting();

}  // namespace kavrino::runtimes
