/*
 * Finds the agent hosts present on this machine and enters the product's MCP server in their
 * configurations. syncKavrinoMCPAutoConfig checks the user's setting, gets the executable from the
 * hooks, has the helper copy made when there is a host to serve, and picks the command to enter.
 * configureKavrinoMCPForSurfaces then builds one entry for all targets and writes them in turn
 * under a lock, each through the writer for its kind. A target that fails does not stop the
 * others; its status is counted and logged at the end.
 */
#include "extensions/mcp_autoconfig.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "base/env.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "agentenv/local_settings.h"
#include "extensions/claude_extension.h"
#include "extensions/codex_config_toml.h"
#include "extensions/host_files.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"

namespace kavrino::extensions {
namespace {

std::mutex gAutoConfigMu;  // mcpAutoConfigMu: one run's host writes at a time

// Any stat() failure counts as absent, and a link whose target is gone does too.
bool pathExists(const std::string& p) {
  if (base::trimSpace(p).empty()) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// The hooks are built on the first call and handed out by reference, so a replaced member applies
// to later runs. By default ensureKavrinoMCPHelperCopy does nothing.
MCPAutoConfigHooks& mcpAutoConfigHooks() {
  static MCPAutoConfigHooks h = [] {
    MCPAutoConfigHooks d;
    d.ensureKavrinoMCPHelperCopy = [](const std::string&) {};
    d.primaryWebBaseURL = [] { return std::string(); };
    d.executablePath = [] { return platform::currentExecutablePath(); };
    return d;
  }();
  return h;
}

mcpAutoConfigEnv defaultMCPAutoConfigEnv() {
  mcpAutoConfigEnv env;
  env.systemName = platform::osName();
  env.homeDir = platform::homeDir();
  env.appData = base::env::trimmed("APPDATA");
  env.localAppData = base::env::trimmed("LOCALAPPDATA");
  env.userConfigDir = platform::userConfigDir();
  return env;
}

// The suffix follows the running executable whatever its case: a path ending in ".EXE" gives a
// helper name ending in ".exe".
std::string kavrinoMCPHelperExeName(const std::string& executable) {
  std::string ext = base::toLowerAscii(base::extName(executable));
  return std::string(platform::kHelperExecutableName) + (ext == ".exe" ? ".exe" : "");
}

std::string resolveKavrinoMCPExecutable(const std::string& raw) {
  std::string exe = base::trimSpaceCopy(raw);
  if (exe.empty()) return "";
  std::string candidate = base::joinPath(base::dirName(exe), kavrinoMCPHelperExeName(exe));
  // Already the helper: the path goes back as it was spelled.
  if (samePathCaseInsensitive(exe, candidate)) return exe;
  struct stat st {};
  // Without a helper file beside the executable, the executable itself serves as the command.
  if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return exe;
  return candidate;
}

// KAVRINO_USERDATA comes from the process environment, not from env, and is taken as it stands.
// Otherwise "kavrino" is added to the config folder: with userConfigDir blank and home "/home/u"
// the result is "/home/u/.config/kavrino". With neither folder it is empty.
std::string resolveKavrinoUserDataDirForMCPAutoConfig(const mcpAutoConfigEnv& env) {
  if (std::string own = base::env::trimmed("KAVRINO_USERDATA"); !own.empty()) return own;
  std::string base = base::trimSpaceCopy(env.userConfigDir);
  if (base.empty() && !base::trimSpace(env.homeDir).empty()) base = base::joinPath(env.homeDir, ".config");
  if (base.empty()) return "";
  return base::joinPath(base, "kavrino");
}

std::vector<mcpAutoConfigTarget> discoverMCPAutoConfigTargets(const mcpAutoConfigEnv& env) {
  std::vector<mcpAutoConfigTarget> out;
  std::string home = base::trimSpaceCopy(env.homeDir);
  // Without a home folder there are no targets, even when userConfigDir is set.
  if (home.empty()) return out;
  std::set<std::string> added;
  auto add = [&](const std::string& name, const std::string& rawPath, const std::string& kind, bool includeType,
                 const std::vector<std::string>& markers) {
    std::string path = base::trimSpaceCopy(rawPath);
    if (path.empty() || added.count(path)) return;
    // One sign of the host is enough, either its config path or a marker. A host that has not
    // written its config yet is therefore still a target, and the JSON writer creates the file.
    bool hit = pathExists(path);
    for (size_t i = 0; !hit && i < markers.size(); ++i) hit = pathExists(markers[i]);
    if (!hit) return;
    out.push_back({name, path, kind, includeType});
    added.insert(path);
  };
  auto h = [&](std::string_view rel) { return base::joinPath(home, rel); };
  std::string config = base::trimSpaceCopy(env.userConfigDir);
  if (config.empty()) config = h(".config");
  for (const char* folder : {"Claude", "Claude-3p"}) {
    // For this kind the target path is the data folder, not a file in it.
    std::string data = base::joinPath(config, folder);
    add("Claude Desktop", data, "claude-extension", false, {base::joinPath(data, "claude_desktop_config.json")});
  }
  add("Codex", h(".codex/config.toml"), "codex-toml", false, {h(".codex"), h(".local/bin/codex")});
  std::vector<std::string> cursorMarkers = {h(".cursor")};
  if (!env.appData.empty()) cursorMarkers.push_back(base::joinPath(env.appData, "Cursor"));
  if (!env.localAppData.empty()) cursorMarkers.push_back(base::joinPath(env.localAppData, "Programs/Cursor"));
  add("Cursor", h(".cursor/mcp.json"), "json", true, cursorMarkers);
  // Both locations are added when both are present, so one host name can appear twice in the
  // results.
  add("Antigravity", h(".gemini/antigravity/mcp_config.json"), "json", false, {h(".gemini/antigravity")});
  add("Antigravity", h(".gemini/config/mcp_config.json"), "json", false, {h(".gemini/config")});
  add("Windsurf", h(".codeium/windsurf/mcp_config.json"), "json", false, {h(".codeium/windsurf")});
  return out;
}

base::Result<bool> upsertMCPAutoConfigTarget(const mcpAutoConfigTarget& t, const kavrinoMCPEntry& e) {
  if (t.Kind == "json") return upsertJSONMCPServer(t.Path, e.command, e.args, e.env, t.IncludeType);
  if (t.Kind == "codex-toml") return upsertCodexMCPServer(t.Path, e.command, e.args, e.env);
  if (t.Kind == "claude-extension") return upsertClaudeMCPBExtension(t.Path, e.command, e.args, e.env);
  // Reaches the caller as an ordinary error, so such a target is reported as "failed".
  return base::fail("unsupported MCP config kind " + base::goQuote(t.Kind));
}

std::vector<mcpAutoConfigSurfaceResult> configureKavrinoMCPForSurfaces(const std::string& rawCommand,
                                                                        const mcpAutoConfigEnv& env) {
  std::string command = base::trimSpaceCopy(rawCommand);
  if (command.empty()) return {};
  // The host file writers leave it to their callers to keep runs over the same files apart; the
  // lock covers discovery and all writes of a run.
  std::lock_guard lock(gAutoConfigMu);
  kavrinoMCPEntry entry{command, {"mcp", "--kavrino-external-mcp"}, {}};
  // With no data folder found, the variable is left out of the entry instead of being set to an
  // empty value.
  if (std::string data = resolveKavrinoUserDataDirForMCPAutoConfig(env); !base::trimSpace(data).empty())
    entry.env["KAVRINO_USERDATA"] = data;
  std::vector<mcpAutoConfigSurfaceResult> results;
  for (const auto& target : discoverMCPAutoConfigTargets(env)) {
    mcpAutoConfigSurfaceResult r{target.Name, target.Path, "", ""};
    auto changed = upsertMCPAutoConfigTarget(target, entry);
    if (!changed) {
      r.Status = isHostSkipped(changed.error()) ? "skipped" : "failed";
      r.Error = changed.error().text();
    } else {
      r.Status = *changed ? "updated" : "unchanged";
    }
    results.push_back(std::move(r));
  }
  return results;
}

void syncKavrinoMCPAutoConfig(const std::string& reason) {
  auto settings = agentenv::readDesktopLocalSettings();
  // A setting that was never made counts as on; only an explicit false stops the run.
  if (settings.addKavrinoMCPServer && !*settings.addKavrinoMCPServer) {
    KLOG("[MCP AUTO] Skipping MCP auto-add ({}): disabled", reason);
    return;
  }
  const auto& hooks = mcpAutoConfigHooks();
  auto exe = hooks.executablePath();
  if (!exe || base::trimSpace(*exe).empty()) {
    KLOG("[MCP AUTO] Skipping MCP auto-add ({}): failed to resolve executable: {}", reason,
         exe ? std::string("empty path") : exe.error().text());
    return;
  }
  mcpAutoConfigEnv env = defaultMCPAutoConfigEnv();
  // The copy serves only the hosts' entries: without a host, no copy of the executable.
  if (!discoverMCPAutoConfigTargets(env).empty()) hooks.ensureKavrinoMCPHelperCopy(*exe);
  std::string command = resolveKavrinoMCPExecutable(*exe);
  auto results = configureKavrinoMCPForSurfaces(command, env);
  int updated = 0, unchanged = 0, skipped = 0, failed = 0;
  for (const auto& r : results) {
    if (r.Status == "skipped") {
      ++skipped;
      KLOG("[MCP AUTO] Skipped {} config {}: {}", r.Name, base::goQuote(r.Path), r.Error);
    } else if (r.Status == "failed") {
      ++failed;
      KLOG("[MCP AUTO] Failed {} config {}: {}", r.Name, base::goQuote(r.Path), r.Error);
    } else if (r.Status == "updated") {
      ++updated;
    } else {
      ++unchanged;
    }
  }
  KLOG("[MCP AUTO] Completed MCP auto-add ({}): updated={} unchanged={} skipped={} failed={}", reason, updated,
       unchanged, skipped, failed);
}

}  // namespace kavrino::extensions
