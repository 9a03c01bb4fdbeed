// MCP auto-configuration of the user's other agent hosts (Claude Desktop, Codex, Cursor,
// Antigravity, Windsurf): a run finds the hosts present, writes or refreshes the
// product's MCP entry in each (this executable's helper copy, "mcp
// --kavrino-external-mcp"), leaves every other part of their files as it was, and logs a
// line per skipped or failed host and a summary.
//
// Threading: runs may start from several tasks; their host writes take one lock, one run
// after the other.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::extensions {

// What the run needs of the server, installed at start-up.
struct MCPAutoConfigHooks {
  // Creates or refreshes the helper copy beside the executable. Default: does nothing
  // (the entry then names the helper copy only when one already exists).
  std::function<void(const std::string& executable)> ensureKavrinoMCPHelperCopy;
  // The product web site's address for the extension manifest's links and fallback icon.
  // Default: empty, which leaves those optional members out.
  std::function<std::string()> primaryWebBaseURL;
  // The running executable. Default: platform::currentExecutablePath().
  std::function<base::Result<std::string>()> executablePath;
};
MCPAutoConfigHooks& mcpAutoConfigHooks();

struct mcpAutoConfigEnv {
  std::string systemName;
  std::string homeDir;
  std::string appData;       // APPDATA, trimmed
  std::string localAppData;  // LOCALAPPDATA, trimmed
  std::string userConfigDir;
};
mcpAutoConfigEnv defaultMCPAutoConfigEnv();

struct mcpAutoConfigTarget {
  std::string Name;
  std::string Path;
  std::string Kind;  // "json", "codex-toml", "claude-extension"
  bool IncludeType = false;
};
struct mcpAutoConfigSurfaceResult {
  std::string Name;
  std::string Path;
  std::string Status;  // "updated", "unchanged", "skipped", "failed"
  std::string Error;
};

struct kavrinoMCPEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// One run; reason names its cause in the log ("startup", "settings toggle", ...).
void syncKavrinoMCPAutoConfig(const std::string& reason);
std::vector<mcpAutoConfigSurfaceResult> configureKavrinoMCPForSurfaces(const std::string& command,
                                                                        const mcpAutoConfigEnv& env);
std::vector<mcpAutoConfigTarget> discoverMCPAutoConfigTargets(const mcpAutoConfigEnv& env);
base::Result<bool> upsertMCPAutoConfigTarget(const mcpAutoConfigTarget& target, const kavrinoMCPEntry& entry);

std::string kavrinoMCPHelperExeName(const std::string& executable);
// The helper copy beside the executable when it is a file, else the executable.
std::string resolveKavrinoMCPExecutable(const std::string& executable);
std::string resolveKavrinoUserDataDirForMCPAutoConfig(const mcpAutoConfigEnv& env);

}  // namespace kavrino::extensions
