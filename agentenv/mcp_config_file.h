// The agent MCP configuration file: the JSON file in the temporary folder from which both
// engines start this executable's `mcp` subcommand (and the user's MCP servers) for a
// turn. Also the process-wide list of temporary files that turns create, removed at
// shutdown, and the per-prompt choice between reusing a running engine's configuration
// and building a new one.
//
// Secrets stay off the command line: the key travels in the chat's 0600 key file and the
// billing authorisation in the server entry's environment.
//
// Threading: configurations are built on connection and prewarm tasks at once; the
// temporary-file list has its own lock. Hooks are set at start-up before serving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/desktopwire/latency_trace.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::agentenv {

using Release = std::function<void()>;
// Server name to the launch-wrapper command line of a user server started through it.
using LaunchWraps = std::map<std::string, std::vector<std::string>>;

struct UserMCPEntries {
  base::Json entries = base::Json::object();  // server name to its mcpServers entry
  LaunchWraps wraps{};
  bool failed = false;  // the entries could not be made: no configuration is written
};

struct CodexTurnCarriers {
  std::string proxyBaseURL;
  std::string turnStateFile;
  std::string billingTurnID;  // empty for own-key turns and when the turn proxy is down
};

// What the configuration needs of the user extensions, the Codex engine and the Codex
// turn supervision. Each default describes "not present": no user servers, no registry
// (holds are never granted, releases do nothing), no Codex turn carriers.
struct MCPConfigHooks {
  // The user MCP servers of the desktop settings, normalised.
  std::function<std::vector<base::Json>()> readUserMCPServers;
  // The entries of the enabled servers (secrets replaced by references) and launch wraps.
  std::function<UserMCPEntries(const std::vector<base::Json>& servers)> userMCPConfigFileEntries;
  // Records the wraps for a configuration path; an empty map forgets the path.
  std::function<void(const std::string& path, const LaunchWraps& wraps)> setUserMCPConfigBatchWraps;
  // True when the file's user entries and recorded wraps still match the settings.
  std::function<bool(const std::string& path)> userMCPConfigCurrent;
  // Registers the path as held once by the session; returns the hold's release.
  std::function<Release(session::ClaudeSession& session, const std::string& path)> registerMCPConfigHeld;
  // A hold on a registered, not retired path, or (no-op release, false).
  std::function<std::pair<Release, bool>(const std::string& path)> holdMCPConfig;
  // Removes the file, its ".env.sh" companion and the path's recorded wraps.
  std::function<void(const std::string& path)> removeMCPConfigFile;
  // Writes the Codex turn-state file and points the turn proxy at the turn.
  std::function<CodexTurnCarriers(session::ClaudeSession& session, bool credits, const std::string& billingTurnID,
                                  int64_t messageIndex)>
      prepareCodexTurnCarriers;
};
MCPConfigHooks& mcpConfigHooks();

// The billing turn identifier of a credits turn ("chat:message index", or a clock-based
// one before the chat has a message index); empty when credits is false.
std::string codexKavrinoCreditsBillingTurnID(session::ClaudeSession& session, bool credits);
// 64 lower-case hex digits of HMAC-SHA256(turn id) keyed with the key; empty when
// either is blank.
std::string managedBillingAuthToken(const std::string& apiKey, const std::string& billingTurnID);

// Path of a new configuration file, or empty when it could not be written. extras holds
// up to three values: billing turn identifier, billing token, Codex turn-state file.
// The files written belong to owner, or without one to the chat's session in the registry
// (see trackChatTempFile).
std::string BuildMCPConfig(const std::string& apiKey, const std::string& projectDir, const std::string& chatID,
                           int64_t messageIndex, const base::Json& sourceControlState,
                           const std::vector<std::string>& extras, session::ClaudeSession* owner = nullptr);
// "kavrino-mcp-log-<chat>-<random>.log", created empty; empty on failure.
std::string reserveMCPLogFile(const std::string& chatID, session::ClaudeSession* owner = nullptr);
// "kavrino-sourcecontrol-state-<chat>.json" with the state's entries; empty when the chat
// is blank, the state has no members, or writing fails.
std::string writeSourceControlStateFile(const std::string& chatID, const base::Json& state,
                                        session::ClaudeSession* owner = nullptr);
// True when the trimmed path is not empty, exists and is not a folder.
bool mcpConfigFileUsable(const std::string& path);

// The configuration for a prompt: reuses the running engine's file when it still fits,
// else builds and registers a new one. An empty path comes with a release that does
// nothing. The release may be called more than once.
std::pair<std::string, Release> buildPromptMCPConfigHeld(session::ClaudeSession& session,
                                                         const desktopwire::LatencyTracePtr& trace,
                                                         const desktopwire::InferenceRequest& req);

// The temporary-file list: every file a turn leaves in the temporary folder. A file of a
// chat belongs to the chat's session and goes when that session leaves the registry
// (removeSessionTempFiles); CleanupMCPConfigs removes whatever is left at shutdown.
// Blank paths are ignored everywhere.
//
// A file of the whole process (no owner); a path that a session owns stays that session's.
void trackMCPTempFile(const std::string& path);
// A file of this session's chat. The newest registration of a path decides its owner, so
// a new session of the same chat takes over the chat's fixed-name files. A session already
// retired loses the file at once (its turn wrote it after the clean-up), unless a live
// session of the chat owns the path.
void trackSessionTempFile(session::ClaudeSession& owner, const std::string& path);
// trackSessionTempFile for the chat's session in the registry; a chat without one gets a
// file of the whole process.
void trackChatTempFile(const std::string& chatID, const std::string& path);
// trackSessionTempFile with the owner when there is one, else trackChatTempFile.
void trackChatTempFileOf(session::ClaudeSession* owner, const std::string& chatID, const std::string& path);
// Removes the session's files (through removeMCPConfigFile), the key file first, and
// forgets them. Called when the session leaves the registry, after it is retired.
void removeSessionTempFiles(session::ClaudeSession& owner);

// Whether a process id names a live process: signal 0 reaches it or is refused for want
// of permission. Counts a zombie and a reused pid as alive; prefer a process handle where
// one exists. Replaceable for tests.
extern std::function<bool(int pid)> mcpConfigOwnerAlive;

// True for the product's MCP server name ("kavrino", trimmed) and for the aliases a Codex
// MCP launch gave it because a user server took that name.
bool isKavrinoMCPLaunchName(std::string_view name);
// Records an alias of the product's server (process-wide).
void addKavrinoMCPLaunchAlias(std::string_view alias);
void CleanupMCPConfigs();
std::vector<std::string> trackedMCPTempFilesForTesting();

// Every character other than an ASCII letter, digit, '-' or '_' becomes one '_'; an
// empty identifier becomes "session".
std::string sanitizedChatForFileName(const std::string& chatID);

}  // namespace kavrino::agentenv
