#include "server/wiring.h"

#include <thread>

#include "base/strings.h"
#include "claude/background_release.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/interpreter_wiring.h"
#include "claude/persistent_process.h"
#include "claude/reconstruction.h"
#include "claude/run_prompt.h"
#include "claude/session.h"
#include "claude/watchdog.h"
#include "codex/supervision/engine_errors.h"
#include "desktop/agent_files.h"
#include "desktop/background_wait.h"
#include "desktop/prompt_handler.h"
#include "desktop/session_ops.h"
#include "desktop/settings_messages.h"
#include "desktop/system_prompt.h"
#include "desktop/write_path.h"
#include "desktop/ws_conn.h"
#include "server/codex_wiring.h"
#include "server/discord_presence.h"
#include "server/event_bridge.h"
#include "server/extensions_wiring.h"
#include "server/feed_wiring.h"
#include "server/harness_wiring.h"
#include "server/hooks.h"
#include "server/service_hosts.h"
#include "server/sourcecontrol_wiring.h"
#include "server/ui_watch.h"

namespace kavrino::server {

void wireSubsystems() {
  Hooks& h = hooks();
  h.safeWriteToActiveWS = [](std::string_view m) { return desktop::safeWriteToActiveWS(m); };
  h.activeSessionCount = [] { return desktop::activeSessionCount(); };
  h.killAllSessionsWithReason = [](const std::string& reason) { desktop::killAllSessionsWithReason(reason); };
  h.cleanupTempFiles = [] { desktop::cleanupPromptTempFiles(); };
  // The connection's reading task must not wait on the service.
  desktop::setWarmPromptCaches([](const std::string& key, const std::string&) {
    std::thread([key] { desktop::warmPromptAndPackageCaches(key); }).detach();
  });

  claude::setProcessTeardown(claude::teardownSessionProcesses);
  desktop::turnHooks().codexEngineErrForLog = [](const base::Error& e) {
    return codex::supervision::codexEngineErrForLog(&e);
  };
  wireCodexEngine();
  claude::setClaudeCLIVersionProbe(claude::claudeCLIVersionProbe);
  claude::PersistentProcessOps ops = claude::persistentProcessOps();
  ops.KillPersistentProcess = [](claude::ClaudeSession& s) { claude::KillPersistentProcess(s); };
  ops.ensurePersistentProcess = [](claude::ClaudeSession& s, const std::string& mcp, const std::string& model,
                                   const std::string& effort) { return claude::ensurePersistentProcess(s, mcp, model, effort); };
  ops.runPromptPersistentCoreWithWriteRecovery = claude::runPromptPersistentCoreWithWriteRecovery;
  ops.buildContextPrompt = [](claude::ClaudeSession& s, const std::string& prompt) {
    return claude::buildContextPrompt(s, prompt);
  };
  claude::setPersistentProcessOps(ops);
  claude::DriverHooks& driver = claude::driverHooks();
  driver.BuildSystemPrompt = [](const std::string& dir, const std::string& key, const std::string& custom,
                                const std::shared_ptr<extensions::userSkillSet>& skills) {
    return desktop::BuildSystemPrompt(dir, key, custom, skills);
  };
  driver.BuildAgentsJSON = [](const std::string& key) { return desktop::BuildAgentsJSON(key); };
  driver.isFileSyncMode = [](const std::string& dir) { return desktop::isFileSyncMode(dir); };
  driver.claudeAPIProxyDefaultURL = [] { return resolveClaudeAPIProxyBaseURL(); };

  h.ensureEventBridge = [](const std::string& key) { eventBridge().Ensure(key); };
  h.shutdownEventBridge = [] { eventBridge().Shutdown(); };

  auto* presence = new DiscordPresence(base::trimSpaceCopy(resolveDiscordClientID()));
  setDiscordPresence(presence);
  presence->Start();
  h.closeDiscordPresence = [presence] { presence->Close(); };

  desktop::SettingsHooks& s = desktop::settingsHooks();
  s.ensureEventBridge = [](const std::string& key) { eventBridge().Ensure(key); };
  s.shutdownEventBridge = [] { eventBridge().Shutdown(); };
  s.presenceRunning = [] { return true; };
  s.presenceSetEnabled = [presence](bool on) { presence->SetEnabled(on); };
  s.presenceSetModel = [presence](const std::string& label) { presence->SetModel(label); };
  desktop::registerSettingsMessageHandlers();
  desktop::registerTurnControlHandlers();
  desktop::registerPromptHandler();

  desktop::setAttachListener([presence](bool attached) {
    if (attached) uiWatch().noteConnected();
    presence->SetAppAttached(attached);
  });
  wireHarness();
  wireSourceControl();
  claude::installClaudeInterpreterHooks();
  claude::installBackgroundReleaseHooks();
  claude::setIdleEventWriter([](std::string_view m) { return desktop::safeWriteToActiveWS(m); });
  desktop::setRequestHandler("release_background_wait", desktop::handleReleaseBackgroundWait);
  wireFeed();
  wireExtensions();
}

}  // namespace kavrino::server
