/*
 * Holds the process-wide set of hooks, filled with defaults on first use, so a call made before
 * start-up wiring still gets an answer.
 */
#include "runtimes/hooks.h"

namespace kavrino::runtimes {

namespace {

RuntimeHooks defaultRuntimeHooks() {
  RuntimeHooks d;
  d.stopCodexLaunchWarmup = [](std::chrono::milliseconds) { return true; };
  d.restartPersistentCodexClient = [](session::ClaudeSession&, const std::string&, bool, const std::string&,
                                      const std::string&) -> base::Result<CodexRecoveryRestart> {
    return base::fail("Codex engine not available");
  };
  return d;
}

}  // namespace

RuntimeHooks& runtimeHooks() {
  static RuntimeHooks hooks = defaultRuntimeHooks();
  return hooks;
}

// Assigns into the same object, so references obtained earlier stay valid.
void resetRuntimeHooksForTesting() { runtimeHooks() = defaultRuntimeHooks(); }

}  // namespace kavrino::runtimes
