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
  mux.handle("/ws", "GET", desktop::handleWebSocket);
  mux.handle("/health", base::net::kAnyMethod, handleHealth);
  mux.handle("/setup/obsidian/vaults", "GET", vaultmcp::handleSetupObsidianVaults);
  mux.handle("/setup/install-codex", "POST", runtimes::handleSetupInstallCodex);
  mux.handle("/upgrade-claude", "POST", runtimes::handleUpgradeClaude);
  mux.handle("/setup/reinstall-claude", "POST", runtimes::handleSetupReinstallClaude);
  mux.handle("/setup/mcp/test", "POST", extensions::handleSetupTestMCPServer);
  mux.handle("/setup/claude-account/status", "GET, POST", runtimes::handleSetupClaudeAccountStatus);
  mux.handle("/setup/claude-logout", "POST", runtimes::handleSetupClaudeLogout);
  mux.handle("/setup/open-claude-login-terminal", "POST", runtimes::handleSetupOpenClaudeLoginTerminal);
  mux.handle("/setup/claude-auth/check", "POST", runtimes::handleSetupClaudeAuthCheck);
  mux.handle("/setup/enable-studio-mcp", "POST", runtimes::handleSetupEnableStudioMCP);
  mux.handle("/setup/studio-mcp/status", "GET", runtimes::handleSetupStudioMCPStatus);
  mux.handle("/setup/install-plugin", "POST", runtimes::handleSetupInstallPlugin);
  mux.handle("/setup/plugin-status", "GET", runtimes::handleSetupPluginStatus);
  mux.handle("/setup/close-roblox-studio", "POST", runtimes::handleSetupCloseRobloxStudio);
  mux.handle("/setup/ensure-git-bash", "GET, POST", runtimes::handleSetupEnsureGitBash);
  mux.handle("/setup/prepare-claude-code", "GET, POST", runtimes::handleSetupPrepareClaudeCode);
  mux.handle("/setup/kavrino-login/callback", "GET", runtimes::handleSetupKavrinoLoginCallback,
             runtimes::handleSetupKavrinoLoginCallbackMethodNotAllowed);
  mux.handle("/setup/kavrino-login/status", "GET", runtimes::handleSetupKavrinoLoginStatus);
  mux.handle("/setup/codex-account/status", "GET, POST", runtimes::handleSetupCodexAccountStatus);
  mux.handle("/setup/start-codex-login", "POST", runtimes::handleSetupStartCodexLogin);
  mux.handle("/setup/codex-login/status", "GET, POST", runtimes::handleSetupCodexLoginStatus);
  mux.handle("/setup/codex-logout", "POST", runtimes::handleSetupCodexLogout);
  mux.handle("/path-mapping", "POST", forwardToWebSocket("path_mapping"));
  mux.handle("/kavrino-actions-cost", "POST", forwardToWebSocket("kavrino_actions_cost"));
  mux.handle("/sourcecontrol-state", "POST", sourcecontrol::handleSourceControlStatePost(forwardToWebSocket("sourcecontrol_state")));
  mux.handle("/playtest-script", "POST", forwardToWebSocket("playtest_script"));
  mux.handle("/playtest-script-update", "POST", forwardToWebSocket("playtest_script_update"));
  mux.handle("/playtest-event", "POST", forwardToWebSocket("playtest_event"));
  mux.handle("/command-output", "POST", forwardToWebSocket("command_output"));
  mux.handle("/blender-preview", "POST", forwardToWebSocket("blender_preview"));
  mux.handle("/blender/install", "POST", blender::handleBlenderInstall);
  mux.handle("/blender-preview-file", "GET", blender::handleBlenderPreviewFile);
  mux.handle("/chat-image", "POST", forwardToWebSocket("chat_image"));
  mux.handle("/chat-media", "GET", media::handleChatMedia);
  mux.handle("/attachments/upload", "POST", media::handleAttachmentUpload);
  mux.handle("/tools/ffmpeg/install", "POST", media::handleFFmpegInstall);
  mux.handle("/render-gallery", "POST", forwardToWebSocket("render_gallery"));
  mux.handle("/playtest-image", "GET", handlePlaytestImage);
  mux.handle("/edge-events/subscribe", "POST", handleEdgeEventsSubscribe);
  mux.handle("/open-script", "POST", handleOpenScript);
  mux.handle("/harness/execute", harness::kHandleExecuteMethods, harness::HandleExecute,
             harness::HandleExecuteMethodNotAllowed);
  mux.handle("/diff", "POST", sourcecontrol::handleDiff);
  mux.handle("/rollback", "POST", sourcecontrol::handleRollback);
  mux.handle("/add-diff-history", "POST", sourcecontrol::handleAddDiffHistory);
  mux.handle("/debug/diffs", base::net::kAnyMethod, sourcecontrol::handleDebugDiffs);
  mux.handle("/skills/claude-import", "GET", extensions::handleClaudeSkillsImport);
  mux.handle("/studio/restart", "POST", studio::handleStudioRestart);
  mux.handle("/studio/restart-needed", "POST", studio::handleStudioRestartNeeded);
  storage::registerStorageRoutes(mux);
  mux.handle("/chat-sync/push", "POST", storage::handleChatSyncPush);
  mux.handle("/chat-sync/resolve", "POST", storage::handleChatSyncResolve);
  mux.handle("/chat-sync/read", "POST", storage::handleChatSyncRead);
}

}  // namespace kavrino::server
