/*
 * Fills, at start-up, the callbacks through which the server, desktop, session, Claude, Blender,
 * media and Studio modules reach each other. wireSubsystems is the entry point; the helpers above
 * it each cover one area, and further wire functions come from other modules. Most of it only
 * stores functions in shared hook structs or registers message handlers, to be run later when a
 * request or a shutdown step calls them. The presence object is the exception: it is created and
 * started here. A hook called before this has run finds whatever it held until then.
 */
#include "server/wiring.h"

#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blender/checkpoints.h"
#include "blender/render_manifest.h"
#include "blender/render_style.h"
#include "claude/background_release.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/interpreter_wiring.h"
#include "claude/persistent_process.h"
#include "claude/reconstruction.h"
#include "claude/run_prompt.h"
#include "session/session.h"
#include "claude/watchdog.h"
#include "codex/supervision/engine_errors.h"
#include "agentenv/agent_files.h"
#include "desktop/background_wait.h"
#include "desktop/prompt_handler.h"
#include "desktop/session_ops.h"
#include "desktop/settings_messages.h"
#include "agentenv/system_prompt.h"
#include "agentenv/write_path.h"
#include "desktop/ws_conn.h"
#include "extensions/skill_sets.h"
#include "extensions/skills_prompt.h"
#include "runtimes/codex_runtime_cleanup.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_install_journal.h"
#include "runtimes/claude_routes.h"
#include "server/codex_wiring.h"
#include "server/discord_presence.h"
#include "server/event_bridge.h"
#include "server/extensions_wiring.h"
#include "server/feed_wiring.h"
#include "server/harness_wiring.h"
#include "server/handlers.h"
#include "server/hooks.h"
#include "server/listen.h"
#include "extensions/user_mcp_servers.h"
#include "internal/studiomcp/proxy.h"
#include "media/chat_images.h"
#include "media/register.h"
#include "media/chat_media_route.h"
#include "media/prompt_images.h"
#include "media/video_tools.h"
#include "studio/hooks.h"
#include "studio/plugin_install.h"
#include "studio/rebinder.h"
#include "server/service_hosts.h"
#include "server/setup_wiring.h"
#include "server/sourcecontrol_wiring.h"
#include "server/ui_watch.h"

namespace kavrino::server {

namespace {

// Three places have to agree on the user's skills: the request that stores them, the prompt text
// that includes them, and the session's fingerprint of a set.
void wireUserSkills() {
  desktop::setRequestHandler("set_skills", [](desktop::wsConn&, desktopwire::InferenceRequest& req) {
    extensions::setUserSkills(req.Skills);
  });
  agentenv::promptHooks().userSkillsPromptAdditions = extensions::userSkillsPromptAdditions;
  session::setSkillSetFingerprint([](const extensions::SkillSetPtr& set) {
    // A null set is allowed and has the empty string as its fingerprint.
    return set ? set->Fingerprint : std::string();
  });
}

void wireStudioBridge() {
  Hooks& h = hooks();
  // A reference to the shared struct, so each assignment below takes effect at once.
  auto& ops = studioProxyOps();
  ops.start = [](const std::string& address) -> base::Result<studioMCPProxyPtr> {
    auto proxy = studiomcp::Proxy::New(address);
    // The caller gets a proxy only after Start has succeeded; otherwise just the error is passed
    // on.
    if (auto s = proxy->Start(); !s) return base::fail(s.error());
    return studioMCPProxyPtr(proxy);
  };
  ops.noteUnavailable = [](const std::string& port) { studio::noteStudioProxyUnavailable(port); };
  ops.clearUnavailable = [] { studio::clearStudioProxyUnavailable(); };
  ops.startRebinder = [](const std::string& address, bool held) { studio::startStudioProxyRebinder(address, held); };
  // Read the live hub at every call: a rebind replaces it.
  h.studioStatusSnapshot = []() -> std::optional<base::Json> {
    auto live = studiomcp::currentStudioMCPProxy();
    // No live hub and a hub without a snapshot look the same to the caller: nullopt.
    return live ? live->statusSnapshot() : std::nullopt;
  };
  h.studioProxyUnavailable = []() -> std::optional<base::Json> {
    auto record = studio::currentStudioProxyUnavailable();
    // The record becomes JSON at this seam. Nothing recorded gives nullopt rather than a JSON
    // null.
    return record ? std::optional<base::Json>(studio::toJson(*record)) : std::nullopt;
  };
  h.shutdownStudioMCPProxy = [](const base::ContextPtr& ctx) { return studio::shutdownStudioMCPProxy(ctx); };
  // The port-unavailable record names the user's own server that launches Studio's MCP.
  studio::hooks().readUserMCPServers = [] {
    std::vector<studio::UserMCPServer> out;
    for (const auto& s : extensions::readUserMCPServers()) {
      // Copied field by field, so the Studio module needs no knowledge of the extensions type. The
      // values are matched by position and must follow the order of the target struct. Disabled
      // servers are included, with their flag.
      out.push_back(studio::UserMCPServer{s.Name, s.Enabled, s.Type, s.Preset, s.Command, s.Args});
    }
    return out;
  };
}

// Rewinds roll the shared Blender's scene back; render images and the render style.
void wireBlender() {
  desktop::turnHooks().noteBlenderTurn = blender::noteBlenderTurn;
  desktop::turnHooks().restoreBlenderCheckpoint = blender::restoreBlenderCheckpoint;
  desktop::turnHooks().removeBlenderCheckpoints = blender::removeBlenderChatCheckpoints;
  // The Blender module decides which paths count as render images; the server only asks through
  // this hook.
  hooks().isAllowedRenderImagePath = blender::isAllowedRenderImagePath;
  blender::registerRenderStyleHandler();
}

}  // namespace

// Meant to run once per process: each call creates and starts another presence object.
void wireSubsystems() {
  Hooks& h = hooks();
  wireStudioBridge();
  h.safeWriteToActiveWS = [](std::string_view m) { return agentenv::safeWriteToActiveWS(m); };
  h.activeSessionCount = [] { return desktop::activeSessionCount(); };
  h.killAllSessionsWithReason = [](const std::string& reason) { desktop::killAllSessionsWithReason(reason); };
  h.cleanupTempFiles = [] { agentenv::cleanupPromptTempFiles(); };
  h.cleanupCodexRuntimeCopies = [] { runtimes::cleanupCodexRuntimeCopies(); };
  // The connection's reading task must not wait on the service.
  desktop::setWarmPromptCaches([](const std::string& key, const std::string&) {
    // The key is captured by value because the reference ends with the callback, while the
    // detached task runs on.
    base::startDetachedOrLog("", "cache warm-up", [key] { agentenv::warmPromptAndPackageCaches(key); });
  });

  session::setProcessTeardown(claude::teardownSessionProcesses);
  wireCodexEngine();
  claude::setClaudeCLIVersionProbe(claude::claudeCLIVersionProbe);
  claude::setFindClaudeBinary(runtimes::FindClaudeBinary);
  claude::setManagedClaudeVersionForLaunch([](const std::string& executablePath) -> std::string {
    auto managed = runtimes::managedClaudeBinaryPath();
    // An empty version means that the executable is not the managed one, or that there is no
    // managed one. Both paths are cleaned first, so that spelling differences which cleanPath
    // removes do not make the same file look foreign.
    if (!managed || base::cleanPath(executablePath) != base::cleanPath(*managed)) return "";
    return runtimes::installedManagedClaudeVersion(*managed);
  });
  // A copy of the current operations: fields not assigned below keep their values, and nothing
  // changes for the driver until the set is stored again.
  claude::PersistentProcessOps ops = claude::persistentProcessOps();
  ops.KillPersistentProcess = [](session::ClaudeSession& s) { claude::KillPersistentProcess(s); };
  ops.ensurePersistentProcess = [](session::ClaudeSession& s, const std::string& mcp, const std::string& model,
                                   const std::string& effort) { return claude::ensurePersistentProcess(s, mcp, model, effort); };
  ops.runPromptPersistentCoreWithWriteRecovery = claude::runPromptPersistentCoreWithWriteRecovery;
  ops.buildContextPrompt = [](session::ClaudeSession& s, const std::string& prompt) {
    return claude::buildContextPrompt(s, prompt);
  };
  claude::setPersistentProcessOps(ops);
  // Unlike the operations above, this is the live struct, so no store step follows.
  claude::DriverHooks& driver = claude::driverHooks();
  driver.BuildSystemPrompt = [](const std::string& dir, const std::string& key, const std::string& custom,
                                const std::shared_ptr<extensions::userSkillSet>& skills) {
    return agentenv::BuildSystemPrompt(dir, key, custom, skills);
  };
  driver.BuildAgentsJSON = [](const std::string& key) { return agentenv::BuildAgentsJSON(key); };
  driver.isFileSyncMode = [](const std::string& dir) { return agentenv::isFileSyncMode(dir); };
  // Resolved each time the driver asks, not fixed at start-up.
  driver.claudeAPIProxyDefaultURL = [] { return resolveClaudeAPIProxyBaseURL(); };

  // The bridge is looked up when the hook runs. The settings hooks further down use the same
  // accessor, so both sides act on one bridge.
  h.ensureEventBridge = [](const std::string& key) { eventBridge().Ensure(key); };
  h.shutdownEventBridge = [] { eventBridge().Shutdown(); };

  // Held by plain pointer in the close hook, the settings hooks and the attach listener, so it
  // must live as long as they do. Shutdown closes it through the hook and does not delete it.
  auto* presence = new DiscordPresence(base::trimSpaceCopy(resolveDiscordClientID()));
  setDiscordPresence(presence);
  presence->Start();
  h.closeDiscordPresence = [presence] { presence->Close(); };

  desktop::SettingsHooks& s = desktop::settingsHooks();
  s.ensureEventBridge = [](const std::string& key) { eventBridge().Ensure(key); };
  s.shutdownEventBridge = [] { eventBridge().Shutdown(); };
  // Constant, because the presence object is created unconditionally above.
  s.presenceRunning = [] { return true; };
  s.presenceSetEnabled = [presence](bool on) { presence->SetEnabled(on); };
  s.presenceSetModel = [presence](const std::string& label) { presence->SetModel(label); };
  s.startPluginAutoUpdateWithAPIKey = studio::startPluginAutoUpdateWithAPIKey;
  // Registered after the settings hooks are filled, so that a message cannot meet half-filled
  // hooks.
  desktop::registerSettingsMessageHandlers();
  desktop::registerTurnControlHandlers();
  desktop::registerPromptHandler();

  desktop::setAttachListener([presence](bool attached) {
    // The first attach ends the no-UI watch, and later ones change nothing there. A detach reaches
    // only the presence and does not arm the watch again.
    if (attached) uiWatch().noteConnected();
    presence->SetAppAttached(attached);
  });
  wireHarness();
  wireSourceControl();
  claude::installClaudeInterpreterHooks();
  claude::installBackgroundReleaseHooks();
  // Uses the same writer as the server's hook, so idle events go to whichever connection is active
  // when they are written.
  claude::setIdleEventWriter([](std::string_view m) { return agentenv::safeWriteToActiveWS(m); });
  desktop::setRequestHandler("release_background_wait", desktop::handleReleaseBackgroundWait);
  wireUserSkills();
  wireFeed();
  wireExtensions();
  wireStudioSetupHooks();
  wireBlender();
  // Chat images have their own path check, separate from the render images above and the playtest
  // images below; widening one leaves the others as they are.
  h.isAllowedChatImagePath = [](const std::string& path) { return media::isAllowedChatImagePath(path); };
  desktop::mediaHooks().saveImages = [](desktopwire::InferenceRequest& req) {
    // The images are moved out of the request and replaced by the result of saving, so later steps
    // see only the saved form.
    req.Images = media::savePromptImageFiles(std::move(req.Images));
  };
  media::installVideoAttachmentHooks();
  media::installVideoToolsCheck();
  // The check belongs to the server side, and the media module reaches it through this callback.
  media::setPlaytestImagePathCheck([](const std::string& path) { return isAllowedPlaytestImagePath(path); });
}

}  // namespace kavrino::server
