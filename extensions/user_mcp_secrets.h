// Secret references for the user's MCP servers. An env or header value in an agent's
// configuration file becomes "${KAVRINO_MCP_S_<20 hex>}", a name derived with HMAC-SHA256
// under a per-process random key; only the agent host process gets the variable, its
// shells get an env file that blanks it, and every known value is redacted from logged
// and shown text. Values live in memory only.
//
// Threading: one process-wide lock over the key and the known values; everything else
// works on its arguments and on files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "agentenv/mcp_config_file.h"
#include "extensions/user_mcp_servers.h"
#include "session/session_members.h"

namespace kavrino::extensions {

using session::codexMCPStartupFailure;

inline constexpr std::string_view kUserMCPSecretPrefix = "KAVRINO_MCP_S_";

// "${KAVRINO_MCP_S_<20 upper-case hex>}" for one value, remembered for resolution and
// redaction. Fails only when the secure random source for the key fails.
base::Result<std::string> userMCPSecretRef(const std::string& server, const std::string& field,
                                           const std::string& key, const std::string& value);
// The value behind a reference (found false when this process never made it); any other
// text comes back unchanged with found true.
std::pair<std::string, bool> resolveUserMCPSecret(const std::string& text);
// Every known value of 6 bytes or more replaced by "<redacted>".
std::string redactUserMCPSecrets(const std::string& text);
// True for "${KAVRINO_MCP_S_" ... "}" of at least 16 bytes.
bool isUserMCPSecretRefText(std::string_view text);

// A configuration entry with its env and headers values turned into references.
base::Result<base::Json> withUserMCPSecretRefs(const std::string& server, const base::Json& entry);
// userMCPConfigEntries with every entry passed through withUserMCPSecretRefs; failed is
// set (and nothing else) when a reference could not be made.
agentenv::UserMCPEntries userMCPConfigFileEntries(const std::vector<userMCPServer>& list);

// Whether the file still holds exactly the user entries (and launch wraps) the settings give now.
bool userMCPConfigCurrent(const std::string& path);
// Whether two files hold the same user entries and launch wraps; two without any are the same.
bool sameUserMCPServers(const std::string& a, const std::string& b);
// Reference names (sorted, unique) used by a file's user entries.
std::vector<std::string> userMCPConfigSecretRefs(const std::string& configPath);
// Sorted names of the user servers of a file that use at least one reference.
std::vector<std::string> userMCPConfigServersWithSecrets(const std::string& configPath);

// The env file text: a comment line, then NAME='' per name.
std::string claudeMCPEnvFileContent(const std::vector<std::string>& names);
// Writes the env file (mode 0600); replaceable for tests.
extern std::function<base::Status(const std::string& path, const std::string& content)> writeClaudeMCPEnvFileHook;
// The Claude launch environment: the env file named by CLAUDE_ENV_FILE and each
// reference's value; when the env file cannot be written, the environment unchanged and
// one failure per server that needed it.
std::pair<std::vector<std::string>, std::vector<codexMCPStartupFailure>> claudeUserMCPSecretEnv(
    std::vector<std::string> env, const std::string& configPath);

// Whether a stdio server's variable stays a plain value for Codex.
bool codexUserMCPEnvNameLiteral(std::string_view name);

// CODEX_HOME (trimmed, when set), <home>/.codex and <USERPROFILE>/.codex, without
// case-insensitive duplicates.
std::vector<std::string> codexHomeCandidates();
// A regular file (checked before and after opening, same file), at most 4 MiB.
std::optional<std::string> readCodexSnapshotFile(const std::string& path);
bool codexSnapshotHoldsUserMCPSecret(std::string_view text, const std::vector<std::string>& values);
// Deletes Codex shell snapshots that captured a reference name or a stored value of 8
// characters or more; returns how many were deleted.
int removeCodexShellSnapshotsWithSecrets(const std::vector<std::string>& codexHomes);

// Forgets the key and the known values (tests).
void resetUserMCPSecretsForTesting();
// Makes the next key fail as if the random source had (tests).
void failNextUserMCPSecretKeyForTesting();

}  // namespace kavrino::extensions
