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
// returns at once; the defaults do nothing (no bridge, no warm-up, no presence).
struct SettingsHooks {
  std::function<void(const std::string& key)> ensureEventBridge;
  std::function<void()> shutdownEventBridge;
  std::function<void(const std::string& key, const std::string& reason)> startCodexLaunchWarmup;
  std::function<void(const std::string& key, const std::string& reason)> startPluginAutoUpdateWithAPIKey;
  // Runs on a task of its own (the handlers start that task).
  std::function<void(const std::string& key, const std::string& reason)> syncKavrinoMCPAutoConfig;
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

// The desktop settings file: <config>/kavrino/desktop-settings.json, else
// <home>/.kavrino/kavrino/desktop-settings.json; empty when neither folder is known.
std::string kavrinoLocalSettingsPath();

// The desktop settings file's three members; each is unset when absent.
struct desktopLocalSettings {
  std::optional<bool> addKavrinoMCPServer;  // absent counts as on
  std::optional<base::Json> renderStyle;    // kept as read
  std::vector<base::Json> mcpServers;       // the user's MCP servers as stored
};
// Never fails: no path, no file or an unreadable one read as empty settings; a file that
// is not a settings object logs "[MCP AUTO] Failed to parse local settings" and reads empty.
desktopLocalSettings readDesktopLocalSettings();
// Replaces the file with exactly these members (two-space indent, no final newline,
// "<", ">" and "&" escaped, mode 0600). A malformed file is first copied aside to
// "desktop-settings.json.corrupt-<UTC stamp>" (0600) so the user's servers are not lost.
base::Status writeDesktopLocalSettings(const desktopLocalSettings& settings);
// Held by every read-modify-write of the file, from its read to the end of its write.
std::mutex& desktopLocalSettingsMu();
// Stores add_kavrino_mcp_server as an explicit true or false, keeping the other members.
base::Status setAddKavrinoMCPServerEnabled(bool enabled);
// The encoded file text (tests).
std::string encodeDesktopLocalSettings(const desktopLocalSettings& settings);

}  // namespace kavrino::desktop
