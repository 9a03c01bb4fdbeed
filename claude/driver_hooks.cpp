/*
 * Holds the one process-wide table of driver hooks and fills it with defaults that let the driver
 * run alone. defaults() builds a complete table, so callers can invoke a hook without testing it
 * for empty. driverHooks() hands out the live table by reference, so an assignment through it
 * takes effect at the next call of that hook.
 */
#include "claude/driver_hooks.h"
#include "session/session.h"

#include "base/env.h"
#include "base/strings.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::codexMCPStartupFailure;
using session::setSkillSetFingerprint;
using session::StreamCallback;

namespace {

// The whole value must match after lower-casing: "Yes" turns plan mode on, while "enable" or an
// empty value leaves it off.
bool defaultPlanMode() {
  std::string v = base::toLowerAscii(base::env::trimmed("KAVRINO_ENABLE_PLAN_MODE"));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

// Without the interpreter a turn still ends: at the "result" event, with the last
// assistant text as the completion's fallback message.
bool defaultInterpreter(ClaudeSession&, const ClaudeStreamEvent& ev, std::string_view, const StreamCallback&,
                        PromptStreamState& state, int, const std::function<bool()>&) {
  if (ev.Type == "assistant") {
    // A message whose blocks cannot be decoded is passed over and keeps the text stored before.
    if (auto blocks = decodeTextBlocksInObject(ev.Message)) {
      for (const auto& block : *blocks) {
        // Each text block replaces the one before, so blocks "a" and "b" leave "b".
        if (block.Type == "text") state.lastTextResponse = block.Text;
      }
    }
  }
  return ev.Type == "result";
}

DriverHooks defaults() {
  DriverHooks h;
  h.BuildSystemPrompt = [](const std::string&, const std::string&, const std::string&,
                           const std::shared_ptr<extensions::userSkillSet>&) {
    return std::string("You are Kavrino, a Roblox development assistant.");
  };
  h.BuildAgentsJSON = [](const std::string&) { return std::string(); };
  h.isFileSyncMode = [](const std::string&) { return false; };
  h.isPlanModeEnabled = defaultPlanMode;
  h.sameUserMCPServers = [](const std::string&, const std::string&) { return true; };
  h.retireMCPConfig = [](const std::string&) {};
  h.adoptPersistentMCPConfig = [](const std::string& oldPath, const std::string& newPath,
                                  std::function<void()> release) -> std::function<void()> {
    // The hold passes through unreleased when the path stays the same. Otherwise it is released
    // once and the caller gets an empty function, which must be tested before it is called.
    if (oldPath == newPath && release) return release;
    if (release) release();
    return nullptr;
  };
  h.dropPersistentMCPConfig = [](const std::string&, std::function<void()> release) {
    // The release function may be empty, and calling an empty std::function throws.
    if (release) release();
  };
  h.pruneMCPConfigs = [](ClaudeSession&) {};
  h.claudeUserMCPSecretEnv = [](std::vector<std::string> env, const std::string&, const std::string&) {
    return std::pair{std::move(env), std::vector<codexMCPStartupFailure>{}};
  };
  h.recordClaudeMCPStartupStatus = [](ClaudeSession&, const ClaudeStreamEvent&, const std::string&) {};
  h.emitPendingClaudeMCPStartupFailures = [](ClaudeSession&, const StreamCallback&) {};
  h.processStreamEventOwned = defaultInterpreter;
  h.observeBackgroundReleaseEvent = [](ClaudeSession&, const ClaudeStreamEvent&, std::string_view) { return false; };
  h.forwardIdleBackgroundAgentEvent = [](ClaudeSession&, const ClaudeStreamEvent&, std::string_view) {};
  h.isBackgroundReleased = [](ClaudeSession&, const std::string&) { return false; };
  h.flushSubagentDock = [](ClaudeSession&, const StreamCallback&) {};
  h.resetClaudeContextWindowTurnState = [](ClaudeSession&) {};
  h.emitClaudeContextUsageFromRawLine = [](ClaudeSession&, std::string_view, const std::string&,
                                           const StreamCallback&) {};
  h.latencyMark = [](ClaudeSession&, std::string_view, std::string_view) {};
  h.interruptCodex = [](ClaudeSession&) {};
  h.teardownCodex = [](ClaudeSession&, bool) {};
  h.claudeAPIProxyDefaultURL = [] { return std::string(); };
  return h;
}

DriverHooks gHooks = defaults();

}  // namespace

DriverHooks& driverHooks() { return gHooks; }

// The skill set fingerprint is kept outside the table, so it has to be cleared separately.
void resetDriverHooksForTesting() {
  gHooks = defaults();
  setSkillSetFingerprint(nullptr);
}

}  // namespace kavrino::claude
