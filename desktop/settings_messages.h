// The desktop requests that carry settings of the whole application rather than a chat's
// turn: "set_api_key", "set_add_kavrino_mcp_server" and "discord_presence". They run on
// the connection's reading task and return at once; the work they start runs on its own.
// They answer nothing, except an "error" message when a setting could not be stored.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/ws_conn.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

// What these requests start, owned by later subsystems and set at start-up. Every one
// returns at once; the defaults do nothing (no bridge, no plugin update, no presence).
// The Codex launch warm-up and the MCP auto-configuration sit below and are called directly.
struct SettingsHooks {
  std::function<void(const std::string& key)> ensureEventBridge;
  std::function<void()> shutdownEventBridge;
  std::function<void(const std::string& key, const std::string& reason)> startPluginAutoUpdateWithAPIKey;
  // Stores the switch in the desktop settings file; the default writes it itself.
  std::function<base::Status(bool on)> setAddKavrinoMCPServerEnabled;
  // Discord presence of this process; presenceRunning false means there is none.
  std::function<bool()> presenceRunning;
  std::function<void(bool enabled)> presenceSetEnabled;
  std::function<void(const std::string& label)> presenceSetModel;
};
SettingsHooks& settingsHooks();

void handleSetAPIKey(wsConn& c, const desktopwire::InferenceRequest& req);
void handleSetAddKavrinoMCPServer(wsConn& c, const desktopwire::InferenceRequest& req);
void handleDiscordPresence(wsConn& c, const desktopwire::InferenceRequest& req);
// Registers the three handlers with the connection's dispatch.
void registerSettingsMessageHandlers();

// The model label Discord shows: the desktop's own label when it gave one, else a
// friendly name for the provider and model.
std::string discordModelLabel(const std::string& provider, const std::string& model, const std::string& modelLabel);
std::string friendlyModelLabel(const std::string& provider, const std::string& model);

}  // namespace kavrino::desktop
