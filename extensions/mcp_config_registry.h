// The agent MCP configuration files this process wrote, with holds: a file stays while a
// turn or a persistent agent process may read it and is deleted (with its ".env.sh" and
// launch-wrap record) once nobody holds it after it was retired or pruned. Files left by
// ended processes are swept at start-up and once more 180 s later.
//
// Threading: one process-wide lock over the registry and its counter; files are deleted
// while it is held so a file cannot be held again between the decision and the removal.
// Releases run at most once and from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::extensions {

using Release = std::function<void()>;

// "kavrino-mcp-config-p<pid>-<tag>-*.json"
std::string mcpConfigTempPattern(const std::string& tag);

Release registerMCPConfigHeld(const session::ClaudeSession& owner, const std::string& path);
std::pair<Release, bool> holdMCPConfig(const std::string& path);
void retireMCPConfig(const std::string& path);
// Moves a persistent process's hold to newPath (taken before the old one is given back);
// returns the release now held, or nullptr.
Release adoptPersistentMCPConfig(const std::string& oldPath, const std::string& newPath, Release held);
void dropPersistentMCPConfig(const std::string& path, Release held);
uint64_t mcpConfigSeq();
// Deletes the owner's files registered up to upToSeq that nobody holds, except kept ones.
int pruneMCPConfigs(const session::ClaudeSession& owner, uint64_t upToSeq, const std::vector<std::string>& kept);
// The prune at the end of a turn: keeps the session's persistent Claude and Codex files.
int pruneMCPConfigsAfterTurn(session::ClaudeSession& session, uint64_t upToSeq);
// Deletes the file, its ".env.sh" and its launch-wrap record; errors ignored.
void removeMCPConfigFile(const std::string& path);

// The owner process of "kavrino-mcp-config-p<pid>-...", when the name carries one above 0.
std::optional<int> mcpConfigFileOwnerPID(const std::string& baseName);
// Deletes files of ended owners, and unowned ones older than 120 s; returns how many.
int sweepStaleMCPConfigFiles(const std::string& folder);

// Runs fn after the delay; replaceable (tests run the delayed sweep at once).
extern std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> mcpConfigAfterFunc;
// Start-up: sweeps the temporary folder (and again 180 s later), deletes Codex shell
// snapshots holding secrets, tightens the desktop settings file to 0600.
void startupSecretHousekeeping();

// Registered paths (tests).
std::vector<std::string> registeredMCPConfigsForTesting();

}  // namespace kavrino::extensions
