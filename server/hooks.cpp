/*
 * Holds the one process-wide table of hooks, built with its defaults on the first call and handed
 * out by reference, so that assigning a member replaces it for later callers.
 */
#include "server/hooks.h"

namespace kavrino::server {

Hooks& hooks() {
  static Hooks h = [] {
    Hooks d;
    // Reports a failure, so a sender learns that the message went nowhere.
    d.safeWriteToActiveWS = [](std::string_view) -> base::Status {
      return base::fail("no active WebSocket connection");
    };
    d.activeSessionCount = [] { return 0; };
    d.studioStatusSnapshot = [] { return std::optional<base::Json>(); };
    d.studioProxyUnavailable = [] { return std::optional<base::Json>(); };
    d.ensureEventBridge = [](const std::string&) {};
    // Without an owner for the image folders, no path is allowed.
    d.isAllowedChatImagePath = [](const std::string&) { return false; };
    d.isAllowedRenderImagePath = [](const std::string&) { return false; };
    d.killAllSessionsWithReason = [](const std::string&) {};
    d.cleanupCodexRuntimeCopies = [] {};
    d.stopFirstOutputSwitchRefreshers = [] {};
    d.shutdownStudioMCPProxy = [](const base::ContextPtr&) -> base::Status { return {}; };
    d.shutdownEventBridge = [] {};
    d.closeDiscordPresence = [] {};
    d.cleanupTempFiles = [] {};
    return d;
  }();
  return h;
}

}  // namespace kavrino::server
