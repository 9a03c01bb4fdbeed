// The persistent Claude Code child of a chat: launch with its command line, reuse while
// the launch settings stay the same, restart when one changes, kill, the user's stop and
// the tear-down of everything a session runs.
//
// Lock order: claudeLaunchLock (shared) -> persistentLifecycleMu -> one at a time mu,
// stdinMu, persistentCompletionMu. Every start and every kill advances
// persistentProcessGeneration, which makes the previous child's readers stale at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rw_mutex.h"
#include "base/process.h"
#include "base/release_version.h"

namespace kavrino::session {
class ClaudeSession;
using ClaudeSessionPtr = std::shared_ptr<ClaudeSession>;
}  // namespace kavrino::session

namespace kavrino::claude {

// Held for reading by every launch from the executable search until its child has
// started, for writing while the managed executable is repaired or replaced. A waiting
// install holds back new launches; never taken twice by one thread.
base::WriterPreferringSharedMutex& claudeLaunchLock();

// The Claude Code executable: the managed install (KAVRINO_USERDATA/claude/claude) when
// present, else "claude" from PATH.
base::Result<std::string> FindClaudeBinary();
// Tests and the runtimes subsystem replace the lookup; nullptr restores the default.
void setFindClaudeBinary(std::function<base::Result<std::string>()> fn);

// `<path> --version` with self-updates off, killed after 5 s, output drained for at most
// 1 s more; the first word when it parses as a release version, else empty.
std::string claudeCLIVersionProbe(const std::string& executablePath);

// The release version rules are shared with the Codex runtimes.
using base::compareCodexReleaseVersions;
using base::parseCodexReleaseVersion;
using base::ReleaseVersion;

// "--allowedTools" and the product tools, without the source-control tools in a
// file-sync project.
std::vector<std::string> claudeKavrinoToolArgs(bool fileSync);

// The settings a persistent child was launched with, or that a prompt asks for.
struct PersistentLaunchSettings {
  std::string model;
  std::string apiKey;
  bool claudeAPIProxy = false;
  std::string customPrompt;
  std::string skillsFingerprint;
  std::string mcpConfigPath;
  std::string reasoningLevel;
};
// Why the running child cannot serve the wanted settings: one log text per changed
// setting, in a fixed order; empty when it can be reused. The key, the proxy flag, the
// custom prompt and the skills are fixed at launch (the MCP config and the system prompt
// are immutable), so any change counts; a model, MCP config or effort that is blank on
// either side changes nothing. sameUserMCPServers(running, wanted) compares the user's MCP
// servers of two configs, asked only when both paths are set.
std::vector<std::string> persistentRestartReasons(
    const PersistentLaunchSettings& running, const PersistentLaunchSettings& wanted,
    const std::function<bool(const std::string&, const std::string&)>& sameUserMCPServers);

// Versions from 2.1.301 stream partial messages; an unparsable version does not.
bool claudeCLISupportsPartialMessages(const std::string& version);

// What the persistent child's command line is made of.
struct PersistentLaunchPlan {
  bool partialMessages = false;  // claudeCLISupportsPartialMessages
  bool planMode = false;         // off: the plan-mode and ask-user tools are disallowed
  bool fileSync = false;         // see claudeKavrinoToolArgs
  std::string model;             // blank: the CLI's default
  std::string systemPromptFile;  // blank: the file could not be written, a fixed short prompt is appended
  std::string agentsJSON;        // blank: no agents
  bool resume = false;           // the conversation has history: resumed, else started under its id
  std::string claudeSession;
  std::string mcpConfigPath;     // blank: no MCP config
};
std::vector<std::string> persistentLaunchArgs(const PersistentLaunchPlan& plan);

// Reuses the running child when the launch settings are unchanged, else (re)starts it.
base::Status ensurePersistentProcess(session::ClaudeSession& s, const std::string& mcpConfigPath, const std::string& model,
                                     const std::string& effortLevel);
void KillPersistentProcess(session::ClaudeSession& s);
// The caller holds persistentLifecycleMu. A grace other than zero ends the child through
// terminateProcessTree (a retired session's child), zero kills it at once.
void killPersistentProcessLocked(session::ClaudeSession& s, std::chrono::milliseconds grace = {});
// The user's stop.
void InterruptPrompt(session::ClaudeSession& s);
// The process part of killProcesses (installed with setProcessTeardown at start-up).
void teardownSessionProcesses(session::ClaudeSession& s, bool keepMCPConfigs);

// Where the persistent child's system prompt is written for a Claude session id; empty
// when the id is not a plain identifier.
std::string persistentSystemPromptPath(const std::string& claudeSessionID);

}  // namespace kavrino::claude
