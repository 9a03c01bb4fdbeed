// What a chat's Codex app-server is started with, apart from the engine's own fixed
// overrides: its environment, the "-c" overrides that register the product's MCP
// servers, the multi-agent switches with the play-test runner role, and the rewrite
// that keeps user MCP tools directly callable with code mode off.
//
// Secrets never reach the command line: secret environment members of the product
// server go into the app-server's own environment and are named by `env_vars`, and
// the agent's shell sees each of them blanked.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "extensions/codex_launch_plan.h"

namespace kavrino::runtimes {

using extensions::codexMCPLaunchPlan;

// A name whose value must stay out of command lines and the agent's shell: it contains
// AUTH, TOKEN or SECRET, or ends in _KEY (letter case ignored).
bool isSecretEnvName(std::string_view name);

using extensions::codexJSONForm;

using EnvList = std::vector<std::string>;
// Replaces the first entry of the name or appends one.
EnvList envSetFirst(EnvList env, std::string_view name, std::string_view value);

// Credits mode takes OPENAI_API_KEY out and hands the product key in as KAVRINO_API_KEY.
EnvList codexAppServerEnv(EnvList env, const std::string& apiKey, bool credits);

struct CodexMCPOverrides {
  std::vector<std::string> args;
  // Entries the app-server's environment must carry for the servers (secrets).
  std::vector<std::pair<std::string, std::string>> env;
};
// Empty args when the product server cannot be read; the user servers' overrides of the
// plan follow the product's. apiKey is the session's key: the
// product server's edge URL follows from it. serverEnv is the environment the app-server
// inherits; its PORT and non-secret KAVRINO_* settings are forwarded by name.
CodexMCPOverrides codexMCPConfigOverridesWithPlan(const std::string& mcpConfigPath, const codexMCPLaunchPlan& plan,
                                                  const std::string& apiKey, const EnvList& serverEnv,
                                                  bool credits = false);

std::vector<std::string> codexArgsWithUserMCPNamespaces(const std::vector<std::string>& args);

struct CodexAgentOverrides {
  std::vector<std::string> args;
  std::function<void()> cleanup;  // removes the role file; empty when none was written
};
base::Result<CodexAgentOverrides> codexAgentOverrides(const std::string& apiKey, bool robloxTester,
                                                      bool codeMode = false);
// The play-test runner's role configuration, a 0600 TOML file in TMPDIR.
base::Result<std::string> writeCodexRoleConfigFile(const std::string& apiKey);

}  // namespace kavrino::runtimes
