/*
 * Connects hook points of other modules to the Codex engine, so that those modules can reach it
 * through functions set here. wireCodexEngine only registers functions; the work in the lambdas
 * happens later, when a hook is called. It has to run before the first use of those hooks.
 */
#include "server/codex_wiring.h"

#include "claude/driver_hooks.h"
#include "session/session.h"
#include "codex/carriers.h"
#include "codex/context.h"
#include "codex/driver.h"
#include "codex/first_output_switch.h"
#include "codex/frame_coalescer.h"
#include "codex/live_text.h"
#include "codex/pre_dispatch.h"
#include "codex/launch.h"
#include "codex/launch_warmup.h"
#include "codex/prewarm.h"
#include "codex/turn_proxy.h"
#include "codex/turn_timeline.h"
#include "codex/supervision/site_api.h"
#include "codex/restore_images.h"
#include "codex/rollout_provider.h"
#include "agentenv/mcp_config_file.h"
#include "agentenv/write_path.h"
#include "desktop/ws_conn.h"
#include "extensions/skill_sets.h"
#include "runtimes/hooks.h"
#include "server/hooks.h"

namespace kavrino::server {
namespace {

using namespace std::chrono_literals;

}  // namespace

void wireCodexEngine() {
  claude::DriverHooks& driver = claude::driverHooks();
  driver.teardownCodex = [](session::ClaudeSession& s, bool) {
    // Client and cleanup are tested separately, as either may be empty. The client is shut down
    // before cleanup runs.
    auto [client, cleanup] = s.takeCodexEngine();
    if (client) client->shutdown();
    if (cleanup) cleanup();
    // Clearing the prewarmed mark returns a skill set when there is one to unpin.
    if (auto set = s.setCodexThreadPrewarmed(false)) extensions::unpinUserSkillSet(set);
    codex::closeCodexTurnProxy(s);
  };
  // Unlike teardown, this first asks the active turn to stop, allowing 1500 ms. That result is
  // ignored, so shutdown and cleanup follow in either case. The skill set and the turn proxy are
  // left alone.
  driver.interruptCodex = [](session::ClaudeSession& s) {
    auto [client, cleanup] = s.takeCodexEngine();
    if (client) {
      (void)client->interruptActiveTurn(1500ms);
      client->shutdown();
    }
    if (cleanup) cleanup();
  };
  agentenv::mcpConfigHooks().prepareCodexTurnCarriers = codex::prepareCodexTurnCarriers;
  codex::postCodexTurnTimeline = [](const std::string& apiKey, const base::Json& event) {
    codex::supervision::codexAnalyticsEventPoster(apiKey, event);
  };
  session::setReadCodexThreadRolloutProvider(codex::readCodexThreadRolloutProvider);
  runtimes::runtimeHooks().stopCodexLaunchWarmup = [](std::chrono::milliseconds wait) {
    return codex::stopCodexLaunchWarmup(wait);
  };
  runtimes::runtimeHooks().restartPersistentCodexClient =
      [](session::ClaudeSession& s, const std::string& mcpConfigPath, bool credits, const std::string& routePriority,
         const std::string& billingTurnID) -> base::Result<runtimes::CodexRecoveryRestart> {
    auto r = codex::restartPersistentCodexClient(s, mcpConfigPath, credits, routePriority, billingTurnID);
    if (!r) return base::fail(r.error());
    // Copies the fields into the record type of runtimes, so its callers need no Codex type; on
    // failure the error is passed on.
    return runtimes::CodexRecoveryRestart{r->client, r->mcpLaunchSummary, r->mcpHealthLogPath};
  };
  // The connection is not used: the prewarm handler gets only the request.
  desktop::setRequestHandler("prewarm", [](desktop::wsConn&, desktopwire::InferenceRequest& req) {
    codex::handleCodexPrewarmRequest(req);
  });
  // Shutdown: give the refreshers 2 s and start none afterwards; the result is not needed.
  hooks().stopFirstOutputSwitchRefreshers = [] { (void)codex::stopFirstOutputSwitchRefreshers(2s, true); };
  // Pushed events never overtake streamed frames still waiting in a coalescer.
  agentenv::setFlushBeforePush(codex::flushActiveCodexCoalescers);
}

}  // namespace kavrino::server
