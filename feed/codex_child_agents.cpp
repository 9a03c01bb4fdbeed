/*
 * Keeps one record for each child thread and weighs it against the state of that child's dock
 * card, so the caller learns which children still run and which were left unfinished. Records come
 * into being through get, called directly or by noteTurnStarted; the other methods only look them
 * up. A turn's start and end flip turnActive and finished, while stoppedBy, once set by stop,
 * keeps a child out of both lists even if another turn starts. The free functions turn the
 * caller's findings into a hint message, an engine stop or a log line.
 */
#include "feed/codex_child_agents.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"

namespace kavrino::feed {

namespace {

// Running in the dock's eyes: unknown, or known without a state, or "running".
bool dockShowsRunning(subagentDock& dock, const std::string& id) {
  auto [entry, ok] = dock.snapshot(id);
  return !ok || entry.State.empty() || entry.State == "running";
}

}  // namespace

codexChildAgent* codexChildAgents::get(const std::string& threadID, TimePoint now) {
  if (threadID.empty()) return nullptr;
  // An existing record comes back unchanged, so a later now does not count as progress. The map's
  // nodes stay put, so returned pointers remain valid while other children are added.
  auto [it, created] = children_.try_emplace(threadID);
  if (created) {
    it->second.threadID = threadID;
    it->second.lastProgress = now;
    it->second.lastWork = now;
  }
  return &it->second;
}

codexChildAgent* codexChildAgents::find(const std::string& threadID) {
  auto it = children_.find(threadID);
  return it == children_.end() ? nullptr : &it->second;
}

std::vector<std::string> codexChildAgents::running(session::ClaudeSession& s, const std::set<std::string>& children) {
  auto dock = sessionSubagentDock(s);
  std::vector<std::string> out;
  for (const auto& id : children) {
    const codexChildAgent* c = find(id);
    // A child without a record is skipped here but counted by unfinished: it has no active turn to
    // wait for, yet nothing shows that it ended.
    if (!c || !c->turnActive || c->finished || !c->stoppedBy.empty()) continue;
    if (dockShowsRunning(*dock, id)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> codexChildAgents::unfinished(session::ClaudeSession& s, const std::set<std::string>& children) {
  auto dock = sessionSubagentDock(s);
  std::vector<std::string> out;
  for (const auto& id : children) {
    const codexChildAgent* c = find(id);
    if (c && (c->finished || !c->stoppedBy.empty())) continue;
    if (dockShowsRunning(*dock, id)) out.push_back(id);
  }
  return out;
}

void codexChildAgents::noteTurnStarted(const std::string& threadID, const std::string& turnID, TimePoint now) {
  codexChildAgent* c = get(threadID, now);
  if (!c) return;
  // A completed child can run again with a new turn. stoppedBy is left as it is, so a stopped
  // child stays stopped.
  c->finished = false;
  c->turnID = turnID;
  c->turnActive = true;
  c->lastProgress = now;
}

void codexChildAgents::noteTurnCompleted(const std::string& threadID) {
  codexChildAgent* c = find(threadID);
  if (!c) return;
  c->turnActive = false;
  c->finished = true;
  c->turnID.clear();
}

void codexChildAgents::stop(const InterruptTurn& interrupt, codexChildAgent* c, const std::string& reason) {
  if (!c || !c->stoppedBy.empty()) return;
  // Set before the request goes out, so a failed interrupt still leaves the child stopped and a
  // second call returns early, keeping the first reason.
  c->stoppedBy = reason;
  if (!c->turnID.empty() && interrupt) {
    if (auto st = interrupt(c->threadID, c->turnID); !st) {
      KLOG("[CODEX][CHILD] turn/interrupt of child thread={} turn={} ({}) failed: {}", base::goQuote(c->threadID),
           base::goQuote(c->turnID), reason, st.error().text());
    }
  }
  KLOG("[CODEX][CHILD] stopped child thread={} reason={}", base::goQuote(c->threadID), reason);
}

void emitCodexChildWaitHint(const Emitter& emit, int running) {
  if (!emit) return;
  desktopwire::StreamMessage m;
  m.Type = "working_hint";
  m.Content = base::dumpJson(base::Json{{"detail", fmt::format("\u00b7 {} running", running)},
                                        {"label", "Waiting for subagents"}});
  emit(std::move(m));
}

void noteCodexOrphanedChildren(const std::function<void(const std::string& reason)>& stopEngine,
                               const std::vector<std::string>& unfinished) {
  if (stopEngine && !unfinished.empty()) stopEngine("orphaned_child_agents");
}

void noteCodexChildGuardStop(const std::string& turnID, bool credits, const std::string& guard,
                             std::optional<std::chrono::system_clock::time_point> since, int64_t count) {
  std::string wasted;
  if (since) {
    // Rounded to whole seconds, so 90.4 s is logged as 90 s; without a start time the field stays
    // empty.
    auto secs = std::chrono::duration<double>(base::clock().wallNow() - *since).count();
    wasted = base::goDuration(std::chrono::seconds(std::llround(secs)));
  }
  KLOG("[CODEX][CHILD] guard_stop guard={} turn={} credits={} count={} wasted_since={} "
       "refund=not_requested(per-agent waiver unsupported by the gateway)",
       guard, base::goQuote(turnID), credits, count, wasted);
}

}  // namespace kavrino::feed
