// The Codex side of the sub-agent dock: app-server notifications of a multi-agent turn
// become observations of the chat's dock, so every child thread gets a card (role, task,
// model, activity, tool count, tokens, summary, final state), and the cards still running
// are settled when the parent's turn ends.
//
// Threading: the only shared state is the dock, which has its own lock; the turn's sets
// are only read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "feed/subagent_dock.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::feed {

// Observes one notification; returns the thread identifier for an item notification of a
// child thread (the turn tags that child's working hint with it), else empty.
std::string codexDockObserveNotification(session::ClaudeSession& s, std::string_view method, const base::Json& params,
                                         const std::string& thread, bool isChild,
                                         const std::set<std::string>& playtestThreads, const Emitter& emit);
// Once per turn run, before its terminal message: running children become background
// cards (stopped when killed); then every throttled change goes out.
void codexDockFinishTurn(session::ClaudeSession& s, const std::set<std::string>& children, bool killed,
                         const Emitter& emit);

// The identifiers a "thread/started" notification names, from params.thread or params.
struct codexStartedThread {
  std::string id;
  std::string parent;
  std::string role;
};
codexStartedThread codexStartedThreadOf(const base::Json& params);

// Canonical name of a collab tool call ("spawn_agent" -> "spawnagent").
std::string codexCollabToolName(const base::Json& item);
// The agent role of a collab tool call, from the item or its arguments.
std::string codexDockAgentRole(const base::Json& item);

}  // namespace kavrino::feed
