#include "server/wiring.h"

#include "base/strings.h"
#include "desktop/session_ops.h"
#include "desktop/settings_messages.h"
#include "desktop/write_path.h"
#include "desktop/ws_conn.h"
#include "server/discord_presence.h"
#include "server/event_bridge.h"
#include "server/hooks.h"
#include "server/ui_watch.h"

namespace kavrino::server {

void wireSubsystems() {
  Hooks& h = hooks();
  h.safeWriteToActiveWS = [](std::string_view m) { return desktop::safeWriteToActiveWS(m); };
  h.activeSessionCount = [] { return desktop::activeSessionCount(); };
  h.killAllSessionsWithReason = [](const std::string& reason) { desktop::killAllSessionsWithReason(reason); };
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

  desktop::setAttachListener([presence](bool attached) {
    if (attached) uiWatch().noteConnected();
    presence->SetAppAttached(attached);
  });
}

}  // namespace kavrino::server
