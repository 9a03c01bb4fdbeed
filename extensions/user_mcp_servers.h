// The user's own MCP servers: the normalisation of the list the desktop sends, its
// storage in the desktop settings file, and the configuration entries the agents start
// them from. Values are used as entered here; secret references are user_mcp_secrets.h.
//
// Threading: everything is pure or reads files, except setUserMCPServers (holds the
// desktop settings lock across its read and write) and the launch-wrap records (one lock).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "agentenv/mcp_config_file.h"

namespace kavrino::extensions {

constexpr size_t kMaxUserMCPServers = 20;
constexpr size_t kMaxUserMCPServerName = 32;

using StringMap = std::map<std::string, std::string>;

struct userMCPServer {
  std::string Name;
  bool Enabled = false;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  std::string URL;
  StringMap Headers;
  std::string Preset;
  std::string VaultPath;
  bool ReadOnly = false;

  // The normalised copy, and whether it is valid (the copy is returned either way).
  std::pair<userMCPServer, bool> normalized() const;
};

// The stored form: members in order, empty ones left out (name and enabled always).
base::Json userMCPServerToJson(const userMCPServer& s);
// None when a member has the wrong type.
std::optional<userMCPServer> userMCPServerFromJson(const base::Json& j);

// The servers of a list that decode (others dropped), and the stored form of a list.
std::vector<userMCPServer> userMCPServersFromJson(const std::vector<base::Json>& list);
std::vector<base::Json> userMCPServersToJson(const std::vector<userMCPServer>& list);

// "kavrino", "kavrino_harness", "codex_apps": names no user server may take.
bool isReservedMCPLaunchName(std::string_view name);

// Lower case; a to z and 0 to 9 kept, every run of other characters one "_"; "_" trimmed;
// at most 32 characters.
std::string normalizeUserMCPServerName(std::string_view name);
// Drops the variable's own name and "=" pasted (any number of times, any case) before the value.
std::string stripPastedEnvName(std::string_view name, const std::string& value);
// Keys trimmed; blank keys and keys holding CR, LF or "=" dropped.
StringMap cleanStringMap(const StringMap& m);
// Valid servers, first of each normalised name, at most 20, in input order.
std::vector<userMCPServer> normalizeUserMCPServers(const std::vector<userMCPServer>& list);

// The normalised list of the settings file; takes no lock.
std::vector<userMCPServer> readUserMCPServers();
// Replaces the stored list with the normalised one, keeping the file's other members.
base::Status setUserMCPServers(const std::vector<base::Json>& list);

// The configuration entry of one normalised server; wrapped tells whether the launch
// command was replaced (never on this system).
std::pair<std::optional<base::Json>, bool> userMCPConfigEntryWrapped(const userMCPServer& s);
// Entries of the enabled servers, and the launch wraps of the wrapped ones.
agentenv::UserMCPEntries userMCPConfigEntries(const std::vector<userMCPServer>& list);

// Launch wraps per configuration path; an empty record forgets the path.
void setUserMCPConfigBatchWraps(const std::string& path, const agentenv::LaunchWraps& wraps);
std::optional<agentenv::LaunchWraps> userMCPConfigBatchWraps(const std::string& path);
void forgetUserMCPConfigBatchWraps(const std::string& path);
// The configured command behind a wrap of our own making ("<cmd> /c <command> <args...>");
// anything else comes back unchanged.
std::pair<std::string, std::vector<std::string>> unwrapOwnBatchWrap(const agentenv::LaunchWraps& wraps,
                                                                   const std::string& server,
                                                                   const std::string& command,
                                                                   const std::vector<std::string>& args);

// SHA-256 (lower-case hex) of the entries as compact JSON with sorted keys; empty for none.
std::string userMCPEntriesFingerprint(const base::Json& entries);
// The user entries (reserved names left out) of a configuration file; none when the file
// cannot be read or is not a configuration.
std::optional<base::Json> mcpConfigUserServers(const std::string& path);

}  // namespace kavrino::extensions
