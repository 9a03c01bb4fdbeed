#include "server/codex_wiring.h"

#include "claude/driver_hooks.h"
#include "claude/session.h"
#include "codex/carriers.h"
#include "codex/context.h"
#include "codex/driver.h"
#include "codex/error_texts.h"
#include "codex/first_output_switch.h"
#include "codex/models.h"
#include "codex/launch.h"
#include "codex/launch_warmup.h"
#include "codex/prewarm.h"
#include "codex/restore_images.h"
#include "codex/rollout_provider.h"
#include "desktop/codex_turn_hooks.h"
#include "desktop/mcp_config_file.h"
#include "desktop/prompt_handler.h"
#include "desktop/session_prep.h"
#include "desktop/settings_messages.h"
#include "desktop/terminal.h"
#include "desktop/ws_conn.h"
#include "runtimes/hooks.h"
#include "server/hooks.h"

namespace kavrino::server {
namespace {

using namespace std::chrono_literals;

}  // namespace

void wireCodexEngine() {
  claude::DriverHooks& driver = claude::driverHooks();
  driver.teardownCodex = [](claude::ClaudeSession& s, bool) {
    auto [client, cleanup] = s.takeCodexEngine();
    if (client) client->shutdown();
    if (cleanup) cleanup();
    if (auto set = s.setCodexThreadPrewarmed(false)) desktop::turnHooks().unpinUserSkillSet(set);
  };
  driver.interruptCodex = [](claude::ClaudeSession& s) {
    auto [client, cleanup] = s.takeCodexEngine();
    if (client) {
      (void)client->interruptActiveTurn(1500ms);
      client->shutdown();
    }
    if (cleanup) cleanup();
  };
  desktop::codexTurnHooks().SteerCodexPrompt = [](claude::ClaudeSession& s, const std::string& text,
                                                  const std::vector<desktopwire::PromptImage>& images) -> base::Status {
    auto r = codex::SteerCodexPrompt(s, text, images);
    if (!r && r.error().kind() == "steer_turn_finished") return base::fail(desktop::errSteerTurnAlreadyFinished());
    return r;
  };
  desktop::mcpConfigHooks().prepareCodexTurnCarriers = codex::prepareCodexTurnCarriers;
  desktop::turnHooks().RunCodexPrompt = codex::RunCodexPrompt;
  desktop::turnHooks().RunCodexCompact = codex::RunCodexCompact;
  desktop::turnHooks().recordPromptImages = codex::recordPromptImages;
  claude::setReadCodexThreadRolloutProvider(codex::readCodexThreadRolloutProvider);
  desktop::settingsHooks().startCodexLaunchWarmup = codex::startCodexLaunchWarmup;
  runtimes::runtimeHooks().stopCodexLaunchWarmup = [](std::chrono::milliseconds wait) {
    return codex::stopCodexLaunchWarmup(wait);
  };
  desktop::setCodexErrorRewrite(codex::formatCodexUserError);
  desktop::sessionPrepHooks().codexSameExecutionModel = [](const std::string& current, const std::string& requested,
                                                           bool credits) {
    return codex::codexSameExecutionModel(current, requested, credits);
  };
  runtimes::runtimeHooks().restartPersistentCodexClient =
      [](claude::ClaudeSession& s, const std::string& mcpConfigPath, bool credits, const std::string& routePriority,
         const std::string& billingTurnID) -> base::Result<runtimes::CodexRecoveryRestart> {
    auto r = codex::restartPersistentCodexClient(s, mcpConfigPath, credits, routePriority, billingTurnID);
    if (!r) return base::fail(r.error());
    return runtimes::CodexRecoveryRestart{r->client, r->mcpLaunchSummary, r->mcpHealthLogPath};
  };
  desktop::setRequestHandler("prewarm", [](desktop::wsConn&, desktopwire::InferenceRequest& req) {
    codex::handleCodexPrewarmRequest(req);
  });
  // Shutdown: give the refreshers 2 s and start none afterwards; the result is not needed.
  hooks().stopFirstOutputSwitchRefreshers = [] { (void)codex::stopFirstOutputSwitchRefreshers(2s, true); };
}

}  // namespace kavrino::server
