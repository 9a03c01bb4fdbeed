// Start-up failures of the user's MCP servers, told to the chat as "mcp_notice" stream
// messages: at most once per server and engine launch. Claude lists its servers in its
// init event; Codex sends "mcpServer/startupStatus/updated" notifications, recorded per
// app-server launch by codexMCPStartupRecorder. Reasons are cleaned and redacted.
//
// Threading: recording runs on the engines' reader tasks, emission on turn tasks; queues
// are taken out under the owner's lock and sent after it is released.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "claude/stream_event.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::extensions {

// Trimmed, secrets redacted, Codex's startup_timeout_sec advice cut, white space folded,
// at most 300 bytes plus "...".
std::string cleanMCPStartupReason(const std::string& reason);
// {"state":"failed","server":..,"reason":..,"text":"MCP server '<name>' failed to start in this chat[: reason]."}
base::Json buildUserMCPStartupNotice(const std::string& server, const std::string& reason);
// Sends one notice; nothing for no callback, a blank name or one of the product's own.
void emitUserMCPStartupNotice(const session::StreamCallback& callback, const std::string& server,
                              const std::string& reason);

// Claude: queues each failed user server of an init event once per launch key.
void recordClaudeMCPStartupStatus(session::ClaudeSession& s, const std::string& launchKey,
                                  const claude::ClaudeStreamEvent& ev);
// Sends the queued failures; without a callback the queue stays.
void emitPendingClaudeMCPStartupFailures(session::ClaudeSession& s, const session::StreamCallback& callback);
void queueMCPStartupFailures(session::ClaudeSession& s, const std::vector<session::codexMCPStartupFailure>& failures);

// What one Codex app-server launch reported about its MCP servers.
class codexMCPStartupRecorder {
 public:
  // The user servers this launch configured (none: every name counts) and every name the
  // product configured (none: no check).
  void setStartupServers(std::optional<std::set<std::string>> names);
  void setApprovedServers(std::optional<std::set<std::string>> names);
  // Called for every notification the reader reads.
  void record(const std::string& method, const base::Json& params);
  // Logs a server the engine started that the product did not configure, once.
  void noteUnapproved(const std::string& name);
  void emitPending(const session::StreamCallback& callback);
  int unapprovedCount();

 private:
  std::mutex mu_;
  std::optional<std::set<std::string>> servers_;   // guarded by mu_
  std::optional<std::set<std::string>> approved_;  // guarded by mu_
  std::set<std::string> seen_;                     // guarded by mu_
  std::vector<session::codexMCPStartupFailure> failures_;  // guarded by mu_
  std::set<std::string> unapproved_;               // guarded by mu_
};

}  // namespace kavrino::extensions
