/*
 * Stores the desktop's local settings as one JSON file in the user's configuration folder.
 * Changing a setting means reading the whole file, altering one member and writing everything
 * back, so the sequence has to run under desktopLocalSettingsMu. Reading falls back to defaults on
 * failure, while writing reports its errors and first sets aside a file it cannot decode.
 */
#include "agentenv/local_settings.h"

#include <fmt/chrono.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_go.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::agentenv {

// The home folder is used only when the configuration folder is blank. An empty result makes reads
// return defaults and writes fail.
std::string kavrinoLocalSettingsPath() {
  std::string config = base::trimSpaceCopy(platform::userConfigDir());
  if (!config.empty()) return base::joinPath(base::joinPath(config, "kavrino"), "desktop-settings.json");
  std::string home = base::trimSpaceCopy(platform::homeDir());
  if (!home.empty()) return base::joinPath(base::joinPath(home, ".kavrino/kavrino"), "desktop-settings.json");
  return "";
}

// The read and write functions do not take this lock themselves, so a caller that combines them
// has to hold it across both.
std::mutex& desktopLocalSettingsMu() {
  static std::mutex mu;
  return mu;
}

namespace {

// Decodes the file's object; an error names the member whose value has the wrong type.
base::Result<desktopLocalSettings> decodeDesktopLocalSettings(const std::string& text) {
  auto doc = base::parseJson(text);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("settings are not a JSON object");
  desktopLocalSettings out;
  // A missing or null member leaves the field unset, which differs from false;
  // encodeDesktopLocalSettings then leaves it out again.
  if (auto it = doc->find("add_kavrino_mcp_server"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::fail("add_kavrino_mcp_server is not a boolean");
    out.addKavrinoMCPServer = it->get<bool>();
  }
  if (auto it = doc->find("render_style"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("render_style is not an object");
    out.renderStyle = *it;
  }
  if (auto it = doc->find("mcp_servers"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("mcp_servers is not a list");
    for (const auto& e : *it) {
      if (!e.is_object()) return base::fail("mcp_servers holds a value that is not an object");
      out.mcpServers.push_back(e);
    }
  }
  return out;
}

}  // namespace

std::string encodeDesktopLocalSettings(const desktopLocalSettings& settings) {
  base::Json doc = base::Json::object();
  if (settings.addKavrinoMCPServer) doc["add_kavrino_mcp_server"] = *settings.addKavrinoMCPServer;
  if (settings.renderStyle) doc["render_style"] = *settings.renderStyle;
  if (!settings.mcpServers.empty()) doc["mcp_servers"] = settings.mcpServers;
  // The replace handler substitutes invalid UTF-8, where the library's default would throw.
  std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return base::escapeJsonLikeGo(text);
}

// A missing path, an unreadable file and malformed content give the same empty settings; only the
// last is logged.
desktopLocalSettings readDesktopLocalSettings() {
  std::string path = kavrinoLocalSettingsPath();
  if (path.empty()) return {};
  auto text = base::readRegularFile(path, 64 << 20);
  if (!text) return {};
  auto decoded = decodeDesktopLocalSettings(*text);
  if (!decoded) {
    KLOG("[MCP AUTO] Failed to parse local settings {}: {}", base::goQuote(path), decoded.error().text());
    return {};
  }
  return std::move(*decoded);
}

// The order matters: the folder must exist before the copy is written, and the copy must succeed
// before the old file is replaced. If the copy fails, the function returns and the original stays.
base::Status writeDesktopLocalSettings(const desktopLocalSettings& settings) {
  std::string path = kavrinoLocalSettingsPath();
  if (path.empty()) return base::fail("could not resolve Kavrino settings path");
  std::string data = encodeDesktopLocalSettings(settings);
  if (auto s = base::makeDirs(base::dirName(path), 0700); !s) return s;
  if (auto old = base::readRegularFile(path, 64 << 20); old && !decodeDesktopLocalSettings(*old)) {
    // Keep what the user had: the write below would replace it with the known members only.
    std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(
                                                              base::clock().wallNow())));
    std::string copy = path + ".corrupt-" + stamp;
    if (auto s = base::atomicWriteFile(copy, *old, {.mode = 0600, .tempPrefix = ".kavrino-tmp-"}); !s) return s;
    KLOG("[MCP AUTO] Kept the unreadable settings file as {}", copy);
  }
  return base::atomicWriteFile(path, data, {.mode = 0600, .tempPrefix = ".kavrino-tmp-"});
}

base::Status setAddKavrinoMCPServerEnabled(bool enabled) {
  std::lock_guard lock(desktopLocalSettingsMu());
  // Reading first carries render_style and mcp_servers over into the new file. If the old file
  // could not be decoded, the new one holds just this flag, and the old text is in the ".corrupt-"
  // copy.
  desktopLocalSettings settings = readDesktopLocalSettings();
  settings.addKavrinoMCPServer = enabled;
  return writeDesktopLocalSettings(settings);
}

}  // namespace kavrino::agentenv
