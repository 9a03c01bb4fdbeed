// The desktop settings file the desktop application and this server share: whether the
// Kavrino MCP server is added to the agents, the render style and the user's MCP servers.
//
// Threading: settings requests, the MCP auto-configuration and the user MCP servers route
// rewrite the file from their own tasks; desktopLocalSettingsMu serialises each
// read-modify-write so that no writer loses another's members.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::agentenv {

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

}  // namespace kavrino::agentenv
