// The product's Studio plugin: one Lua file in the user's Plugins folder, kept equal to the
// plugin the product's site publishes apart from one statement that hands the user's key
// to the plugin. Installs and updates it, answers its status, and runs the background
// auto-update that start-up and the desktop's key handshake and prompts trigger.
//
// Downloads come only from HTTPS origins (loopback aside), redirects only to HTTPS, with
// caps on the answers; a plugin is hash-checked in memory before anything is written, and
// the file is replaced atomically (see file_rewrite.h), owner-only while it holds a key.
//
// Threading: every function may run on any task. Auto-update runs never overlap: at most
// one runs and one waits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::studio {

struct pluginVersionInfo {
  std::string version;
  std::string hash;
  std::string origin;  // the origin that answered
};

struct pluginInstallResult {
  bool Success = false;
  std::string Status;
  std::string Path;
  std::string Version;
  std::string Hash;
  std::string SourceSiteURL;
  std::string Error;
};
base::Json toJson(const pluginInstallResult& r);

struct pluginStatusResult {
  bool Installed = false;
  std::string Status;
  std::string Path;
  std::string LocalHash;
  std::string LocalVersion;
  std::string LatestHash;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string Error;
};
base::Json toJson(const pluginStatusResult& r);

// The HTTP client of a caller: the time every request may take at most.
struct pluginHTTPClient {
  std::chrono::milliseconds timeout{30000};
};

// Caps on what an origin may answer; more is that origin's transport error.
inline constexpr size_t kPluginVersionMaxBytes = 64 << 10;
inline constexpr size_t kPluginSourceMaxBytes = 16 << 20;

// KAVRINO_EDGE_URL, else the service's edge URL through the host selection; without a
// final "/edge".
std::string pluginSiteURL();
// The base without trailing slashes, then the secondary origin when the base is exactly
// the product's main site.
std::vector<std::string> pluginDownloadOrigins(const std::string& base);

struct fetchedPluginResource {
  std::string body;
  std::string origin;
};
// GET <origin><path> origin by origin (10 s each); moves on after a transport error, a
// passed cap, a refused origin or 502–504. Errors read "plugin download from <origin>:
// <cause>", one per line.
base::Result<fetchedPluginResource> fetchPluginResource(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                                        const std::string& base, const std::string& path,
                                                        size_t maxBytes);
base::Result<pluginVersionInfo> fetchPluginVersionInfo(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                                       const std::string& base);

// The plugin file and an error text; a path error gives no path; no override and no
// home folder give neither.
struct pluginInstallPath {
  std::string path;
  std::string error;
};
pluginInstallPath resolvePluginInstallPath();

std::string escapeLuaString(std::string_view s);
// The text without its key statements (each with the white space after it).
std::string stripInjectedPluginBootstrap(std::string_view text);
bool hasInjectedPluginBootstrap(std::string_view text);
// First 16 lower-case hexadecimal digits of SHA-256 over the text without its key
// statements.
std::string computeComparablePluginHash(std::string_view text);
// The text with the key statement for key (unchanged for a blank key): replacing every
// existing statement, else after the opening block comment, else in front.
std::string injectInitialPluginKey(std::string_view text, std::string_view key);

pluginInstallResult installPluginWithOptions(const base::ContextPtr& ctx, const pluginHTTPClient& client,
                                             const std::string& base, const std::string& path, const std::string& key,
                                             bool installWithoutKey);
// With the resolved path and site, requests limited to 30 s.
pluginInstallResult installPluginNow(const base::ContextPtr& ctx, const std::string& key, bool installWithoutKey);
// Reads the local plugin and asks the site for the latest; writes nothing.
pluginStatusResult pluginStatusNow(const base::ContextPtr& ctx);

void logPluginInstallResult(const std::string& prefix, const pluginInstallResult& r);

// Starts a background run (Studio's MCP switch, then the plugin) and returns at once. A
// trigger while a run is active queues one more run; while one already waits, it only
// hands that run a key it lacks.
void startPluginAutoUpdateWithAPIKey(const std::string& key, const std::string& trigger);
// The start-up trigger: no key, "startup".
void startPluginAutoUpdate();
// Blocks until no auto-update run is active or waiting.
void waitForPluginAutoUpdateIdleForTesting();

}  // namespace kavrino::studio
