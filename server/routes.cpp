#include "server/routes.h"

#include "blender/install_manager.h"
#include "desktop/ws_conn.h"
#include "extensions/claude_skills_import.h"
#include "extensions/mcp_probe.h"
#include "internal/harness/bridge.h"
#include "internal/vaultmcp/discovery.h"
#include "media/chat_media_route.h"
#include "runtimes/claude_routes.h"
#include "runtimes/codex_install_route.h"
#include "server/handlers.h"
#include "sourcecontrol/diff_routes.h"
#include "sourcecontrol/state_ingest.h"
#include "storage/routes.h"
#include "studio/beta_feature.h"

namespace kavrino::server {

void registerHTTPRoutes(base::net::Router& mux) {
  mux.handle("/ws", desktop::handleWebSocket);
  mux.handle("/health", handleHealth);
  mux.handle("/setup/obsidian/vaults", vaultmcp::handleSetupObsidianVaults);
  mux.handle("/setup/install-codex", runtimes::handleSetupInstallCodex);
  mux.handle("/upgrade-claude", runtimes::handleUpgradeClaude);
  mux.handle("/setup/reinstall-claude", runtimes::handleSetupReinstallClaude);
  mux.handle("/setup/mcp/test", extensions::handleSetupTestMCPServer);
  mux.handle("/path-mapping", forwardToWebSocket("path_mapping"));
  mux.handle("/kavrino-actions-cost", forwardToWebSocket("kavrino_actions_cost"));
  mux.handle("/sourcecontrol-state", sourcecontrol::handleSourceControlStatePost(forwardToWebSocket("sourcecontrol_state")));
  mux.handle("/playtest-script", forwardToWebSocket("playtest_script"));
  mux.handle("/playtest-script-update", forwardToWebSocket("playtest_script_update"));
  mux.handle("/playtest-event", forwardToWebSocket("playtest_event"));
  mux.handle("/command-output", forwardToWebSocket("command_output"));
  mux.handle("/blender-preview", forwardToWebSocket("blender_preview"));
  mux.handle("/blender/install", blender::handleBlenderInstall);
  mux.handle("/chat-image", forwardToWebSocket("chat_image"));
  mux.handle("/chat-media", media::handleChatMedia);
  mux.handle("/render-gallery", forwardToWebSocket("render_gallery"));
  mux.handle("/playtest-image", handlePlaytestImage);
  mux.handle("/edge-events/subscribe", handleEdgeEventsSubscribe);
  mux.handle("/open-script", handleOpenScript);
  mux.handle("/harness/execute", harness::HandleExecute);
  mux.handle("/diff", sourcecontrol::handleDiff);
  mux.handle("/rollback", sourcecontrol::handleRollback);
  mux.handle("/add-diff-history", sourcecontrol::handleAddDiffHistory);
  mux.handle("/debug/diffs", sourcecontrol::handleDebugDiffs);
  mux.handle("/skills/claude-import", extensions::handleClaudeSkillsImport);
  mux.handle("/studio/restart", studio::handleStudioRestart);
  mux.handle("/studio/restart-needed", studio::handleStudioRestartNeeded);
  storage::registerStorageRoutes(mux);
}

}  // namespace kavrino::server
