// Claude Code's sign-in as the set-up screen sees it: which account it uses, signing it
// out, a terminal in which the user signs in, and a one-prompt probe that tells whether a
// Claude call works. Only Claude Code's own commands read or change its login; this code
// never reads a secret, it only looks for the credential files and removes them.
//
// Every run of the Claude executable holds claudeLaunchLock() for reading, so that no
// managed install replaces the executable meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::runtimes {

struct claudeAccountStatus {
  bool success = true, found = false;
  std::string authMethod, accountEmail, subscriptionType, source, error;
  base::Json toJson() const;
};

struct claudeAuthStatusJSON {
  bool loggedIn = false;
  std::string authMethod, email, subscriptionType;
};

struct claudeLogoutResult {
  bool success = false, removed = false, stillLinked = false;
  std::string authMethod, output, error;
  int resetProcesses = 0;
  base::Json toJson() const;
};

struct ClaudeAuthProbeResult {
  bool success = false, installed = false, authenticated = false;
  std::string claudePath, error, output;
  bool timedOut = false;
  int exitCode = 0;
  base::Json toJson() const;
};

// ".credentials.json" in Claude Code's configuration folder, then in ~/.claude; a folder
// named twice (see distinctFolders) is listed once.
std::vector<std::string> claudeCredentialFileCandidates();
// Combined output and the run's error ("timed out" past 30 s or the context's deadline).
// Self-updates off and no ANTHROPIC_API_KEY in the child's environment.
std::pair<std::string, std::optional<base::Error>> defaultRunClaudeAuthCommand(const base::ContextPtr& ctx,
                                                                              const std::string& executable,
                                                                              const std::vector<std::string>& args);
// `auth status --json`: the object between the first "{" and the last "}" of its output,
// whatever the exit status.
std::optional<claudeAuthStatusJSON> claudeAuthStatus(const base::ContextPtr& ctx, const std::string& executable);
claudeAccountStatus readClaudeAccountStatus(const base::ContextPtr& ctx);
claudeLogoutResult logoutClaudeAccount(const base::ContextPtr& ctx);
std::string claudeStillLinkedMessage(const std::string& authMethod);

// "DISABLE_AUTOUPDATER=1 DISABLE_UPDATES=1 '<path>' /login", the path single-quoted for sh.
std::string claudeLoginShellCommand(const std::string& executable);
// Backslashes doubled, then double quotes escaped: text for an AppleScript string.
std::string appleScriptEscape(const std::string& text);
base::Status openClaudeLoginTerminal(const std::string& executable);

// One prompt without MCP servers or settings files in the Claude agent's environment,
// within limit. The key stays in memory: it is never put on a command line or in a log.
ClaudeAuthProbeResult probeClaudeAuthentication(const std::string& key, bool proxy, std::chrono::milliseconds limit);
std::string firstProbeOutputLine(const std::string& text);
// The probe's limit: 35 s, or KAVRINO_CLAUDE_AUTH_PROBE_LIMIT_FOR_TESTING (ms), read once.
std::chrono::milliseconds claudeAuthProbeLimit();

// GET or POST "/setup/claude-account/status", POST "/setup/claude-logout", POST
// "/setup/open-claude-login-terminal".
void handleSetupClaudeAccountStatus(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupClaudeLogout(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupOpenClaudeLoginTerminal(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::runtimes
