#include "server/routes.h"

#include "blender/install_manager.h"
#include "blender/previews.h"
#include "desktop/ws_conn.h"
#include "extensions/claude_skills_import.h"
#include "extensions/mcp_probe.h"
#include "internal/harness/bridge.h"
#include "internal/vaultmcp/discovery.h"
#include "runtimes/claude_account.h"
#include "media/attachments_upload.h"
#include "media/chat_media_route.h"
#include "media/ffmpeg_manager.h"
#include "runtimes/claude_routes.h"
#include "runtimes/codex_account.h"
#include "runtimes/codex_install_route.h"
#include "runtimes/codex_login.h"
#include "runtimes/product_login.h"
#include "runtimes/setup_routes.h"
#include "server/handlers.h"
#include "sourcecontrol/diff_routes.h"
#include "sourcecontrol/state_ingest.h"
#include "storage/chat_sync_push.h"
#include "storage/chat_sync_routes.h"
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
  mux.handle("/setup/claude-account/status", runtimes::handleSetupClaudeAccountStatus);
  mux.handle("/setup/claude-logout", runtimes::handleSetupClaudeLogout);
  mux.handle("/setup/open-claude-login-terminal", runtimes::handleSetupOpenClaudeLoginTerminal);
  mux.handle("/setup/claude-auth/check", runtimes::handleSetupClaudeAuthCheck);
  mux.handle("/setup/enable-studio-mcp", runtimes::handleSetupEnableStudioMCP);
  mux.handle("/setup/studio-mcp/status", runtimes::handleSetupStudioMCPStatus);
  mux.handle("/setup/install-plugin", runtimes::handleSetupInstallPlugin);
  mux.handle("/setup/plugin-status", runtimes::handleSetupPluginStatus);
  mux.handle("/setup/close-roblox-studio", runtimes::handleSetupCloseRobloxStudio);
  mux.handle("/setup/ensure-git-bash", runtimes::handleSetupEnsureGitBash);
  mux.handle("/setup/prepare-claude-code", runtimes::handleSetupPrepareClaudeCode);
  mux.handle("/setup/kavrino-login/callback", runtimes::handleSetupKavrinoLoginCallback);
  mux.handle("/setup/kavrino-login/status", runtimes::handleSetupKavrinoLoginStatus);
  mux.handle("/setup/codex-account/status", runtimes::handleSetupCodexAccountStatus);
  mux.handle("/setup/start-codex-login", runtimes::handleSetupStartCodexLogin);
  mux.handle("/setup/codex-login/status", runtimes::handleSetupCodexLoginStatus);
  mux.handle("/setup/codex-logout", runtimes::handleSetupCodexLogout);
  mux.handle("/path-mapping", forwardToWebSocket("path_mapping"));
  mux.handle("/kavrino-actions-cost", forwardToWebSocket("kavrino_actions_cost"));
  mux.handle("/sourcecontrol-state", sourcecontrol::handleSourceControlStatePost(forwardToWebSocket("sourcecontrol_state")));
  mux.handle("/playtest-script", forwardToWebSocket("playtest_script"));
  mux.handle("/playtest-script-update", forwardToWebSocket("playtest_script_update"));
  mux.handle("/playtest-event", forwardToWebSocket("playtest_event"));
  mux.handle("/command-output", forwardToWebSocket("command_output"));
  mux.handle("/blender-preview", forwardToWebSocket("blender_preview"));
  mux.handle("/blender/install", blender::handleBlenderInstall);
  mux.handle("/blender-preview-file", blender::handleBlenderPreviewFile);
  mux.handle("/chat-image", forwardToWebSocket("chat_image"));
  mux.handle("/chat-media", media::handleChatMedia);
  mux.handle("/attachments/upload", media::handleAttachmentUpload);
  mux.handle("/tools/ffmpeg/install", media::handleFFmpegInstall);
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
  mux.handle("/chat-sync/push", storage::handleChatSyncPush);
  mux.handle("/chat-sync/resolve", storage::handleChatSyncResolve);
  mux.handle("/chat-sync/read", storage::handleChatSyncRead);
}

}  // namespace kavrino::server
