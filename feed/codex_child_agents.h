// The child agents of one Codex turn run: when each child's turn started and ended, its
// last progress and work, and why it was stopped. The parent's turn waits while children
// run; a child that hangs, loops or keeps having its edits refused is stopped alone; no
// child outlives the turn run. The turn loop owns one codexChildAgents per run and keeps
// each child's loop guard beside its record; the interrupt of a child turn and the engine
// stop come from the turn loop as callables (the app-server client lives above the feed).
//
// Threading: a codexChildAgents belongs to the turn loop's task alone and has no lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "feed/subagent_dock.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::feed {

struct codexChildAgent {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::string threadID;
  TimePoint lastProgress{};
  TimePoint lastWork{};
  std::string turnID;  // the child's current turn; empty when none or after it completed
  bool turnActive = false;
  bool finished = false;
  std::string stoppedBy;  // set once
};

class codexChildAgents {
 public:
  using TimePoint = codexChildAgent::TimePoint;
  // Sends "turn/interrupt" for a child's turn (1.5 s); empty when there is no client.
  using InterruptTurn = std::function<base::Status(const std::string& thread, const std::string& turn)>;

  // The record, created when absent; null for an empty identifier.
  codexChildAgent* get(const std::string& threadID, TimePoint now);
  codexChildAgent* find(const std::string& threadID);
  // Children of the set whose turn is active, not finished, not stopped and that the dock
  // does not show in another state than "running".
  std::vector<std::string> running(session::ClaudeSession& s, const std::set<std::string>& children);
  // Children of the set not finished or stopped (or without a record) that the dock does
  // not show as ended.
  std::vector<std::string> unfinished(session::ClaudeSession& s, const std::set<std::string>& children);
  void noteTurnStarted(const std::string& threadID, const std::string& turnID, TimePoint now);
  void noteTurnCompleted(const std::string& threadID);
  // Records the reason (once), interrupts the child's turn when one is known and logs.
  void stop(const InterruptTurn& interrupt, codexChildAgent* child, const std::string& reason);

 private:
  std::map<std::string, codexChildAgent> children_;
};

// "working_hint" {"detail": "· N running", "label": "Waiting for subagents"}.
void emitCodexChildWaitHint(const Emitter& emit, int running);
// Stops the engine ("orphaned_child_agents") when children were left unfinished; stopEngine
// is empty when there is no client.
void noteCodexOrphanedChildren(const std::function<void(const std::string& reason)>& stopEngine,
                               const std::vector<std::string>& unfinished);
// Logs a child stopped by a guard; no refund is asked for a single agent.
void noteCodexChildGuardStop(const std::string& turnID, bool credits, const std::string& guard,
                             std::optional<std::chrono::system_clock::time_point> since, int64_t count);

}  // namespace kavrino::feed
