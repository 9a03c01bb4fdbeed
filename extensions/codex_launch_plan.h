// The MCP servers of one Codex app-server launch. The product's server, the harness and
// the user's own servers (from the turn's MCP configuration file) are given as "-c"
// overrides; the user may also have servers in their Codex config.toml, which Codex would
// start too. The plan names the product's server (`kavrino`, or an alias when the user's
// config has its own `kavrino`), gives each user server its own name or an alias when
// the config defines one of that name (so none of its settings leak in), switches the
// config's other servers off, and fingerprints all these names so a warm app-server can
// tell whether it still matches.
//
// The user servers' overrides carry no secret value: values reach Codex only through the
// app-server's environment, named by env_vars / env_http_headers (stdio servers whose
// variable names Codex will not forward go through `mcp-env-exec`), and the agent's
// shell sees every such name blanked.
//
// Threading: plans are built on the launching task; the alias set is process-wide and
// locked (agentenv::addKavrinoMCPLaunchAlias).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "agentenv/mcp_config_file.h"
#include "session/session_members.h"

namespace kavrino::extensions {

struct codexMCPLaunchPlan {
  std::string launchName;                        // blank means "kavrino"
  base::Json userServers = base::Json::object();  // launch name to the server's entry
  std::optional<agentenv::LaunchWraps> userWraps;  // launch name to its batch wrap
  std::vector<std::string> disabled;              // config servers switched off one by one
  std::vector<std::string> inlineDisabled;        // ... whose names hold "." or "="
  bool creditsMode = false;

  std::string productName() const { return launchName.empty() ? "kavrino" : launchName; }
  std::vector<std::string> userServerNames() const;
  // SHA-256 (hex) over the launch name, user server names and switched-off names.
  std::string fingerprint() const;
  // One "-c" with an inline table of enabled=false entries; nothing when none.
  std::vector<std::string> inlineDisableOverrides() const;
};

// The user's Codex config: <CODEX_HOME or ~/.codex>/config.toml.
std::string codexHomeConfigPath();
struct codexConfigServers {
  std::set<std::string> names;
  bool userOwnedKavrino = false;
};
using codexConfigSource = std::function<codexConfigServers()>;
codexConfigServers readCodexConfigMCPServers();
// A launch in a Codex home other than the user's reads no config.
codexConfigServers buildCodexMCPLaunchPlanWithoutUserConfig();
std::vector<std::string> codexUserConfigMCPServerNames(std::string_view text);
bool codexConfigHasUserOwnedKavrino(std::string_view text);

codexMCPLaunchPlan buildCodexMCPLaunchPlanFrom(const std::string& mcpConfigPath, const codexConfigSource& source,
                                               bool creditsMode = false);
std::string codexMCPLaunchAlias(std::string_view name, int n);
std::string tomlQuotedKey(std::string_view key);

session::codexConfigStat statCodexHomeConfig();
struct codexPlanFreshness {
  bool current = false;
  session::codexConfigStat stat;
};
codexPlanFreshness codexMCPPlanStillCurrent(const std::string& mcpConfigPath, const std::string& recordedFingerprint,
                                            bool creditsMode, const session::codexConfigStat& recordedStat);

// Standard compact JSON with every control character and DEL as \u escapes, <, > and &
// as \u003c, \u003e, \u0026 and U+2028/U+2029 escaped: a value Codex reads as TOML.
std::string codexJSONForm(const base::Json& value);

struct codexUserMCPPlanResult {
  std::vector<std::string> overrides;
  std::map<std::string, std::string> secretEnv;  // variable name to value
};
// The user servers' overrides and the variables the app-server must carry for them.
codexUserMCPPlanResult codexUserMCPPlan(const base::Json& servers, const std::optional<agentenv::LaunchWraps>& wraps);
// "NAME=value" entries sorted by name for the app-server's environment.
std::vector<std::string> codexUserMCPLaunchEnvForPlan(const codexMCPLaunchPlan& plan);

// The running executable for `mcp-env-exec`; empty when unknown. Replaceable for tests.
extern std::function<std::string()> codexUserMCPOwnExecutable;

}  // namespace kavrino::extensions
