// The session registry: the one process-wide table from a chat identifier to its
// ClaudeSession, and where sessions end (chat deleted, idle too long, all at once on
// disconnect or shutdown). A session leaving the registry is retired and its temporary
// files are removed at once, before its processes are ended.
//
// Threading: one read-write lock guards the map and is held only to read or change it,
// never while a session's processes are ended. Lock order: the registry lock before a
// session's mu (eviction asks each session under the registry lock).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "session/claude_uuid.h"
#include "session/session.h"

namespace kavrino::agentenv {

using session::ClaudeSessionPtr;
// Claude conversation identifiers of chats.
using session::GetOrCreateClaudeUUID;
using session::ResetClaudeUUID;

class SessionManager {
 public:
  // Stores the session, replacing any previous entry without ending it.
  void Add(const std::string& chatID, ClaudeSessionPtr session);
  // The chat's session, or nullptr.
  ClaudeSessionPtr Get(const std::string& chatID) const;
  int Count() const;

  // Deletes the chat's entry and, after releasing the lock, ends its processes on the
  // calling task. Drops the chat's script mappings, also when there was no entry.
  void Remove(const std::string& chatID);

  // Ends the processes of every non-Codex session with its MCP configuration files kept,
  // so the next prompt starts a new Claude child. The sessions stay registered. Returns
  // how many were reset.
  int ResetClaudeProcesses();

  // Empties the registry, then ends every taken session's processes on a task of its own
  // and waits for that task at most 3 s. Logs nothing when the registry was empty.
  void killAllWithReason(const std::string& reason);

  // Removes every session idle for at least limit at now (none with a request running),
  // ends their processes on a task of its own without waiting, and returns how many.
  int EvictIdleSessions(std::chrono::nanoseconds limit, session::SteadyTime now);

  // Calls fn for every registered session under the registry's read lock; fn must not
  // call back into the registry.
  void visitSessions(const std::function<void(session::ClaudeSession&)>& fn) const;

  // The project folders of the registered sessions (read under each session's mu), cleaned,
  // when absolute and neither ".", the temporary folder nor the file-system root; in no
  // particular order, duplicates kept.
  std::vector<std::string> projectDirs() const;

  // How long killAllWithReason waits; lets a test see the time-out without waiting 3 s.
  void setKillAllWaitForTesting(std::chrono::nanoseconds wait);

 private:
  // Retires a session leaving the map and removes its temporary files; mu_ is held.
  void retireLocked(session::ClaudeSession& s);

  mutable std::shared_mutex mu_;
  std::map<std::string, ClaudeSessionPtr> sessions_;  // guarded by mu_
  std::chrono::nanoseconds killAllWait_ = std::chrono::seconds(3);  // guarded by mu_
};

// The process-wide registry.
SessionManager& sessionManager();

// Drops a chat's script mappings. Source control installs it at start-up; until then it
// does nothing. Tests swap it.
void setRemoveScriptMappingsForSession(std::function<void(const std::string& chatID)> fn);

}  // namespace kavrino::agentenv
