// The Codex turn's child agents: tracking their threads, their dock cards, holding the
// parent's end while they run, stopping one that loops, stalls or thrashes, and the
// playtest runner's report.
#include "codex/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "codex/app_server_client.h"
#include "codex/child_threads.h"
#include "codex/live_text.h"
#include "codex/pre_dispatch.h"
#include "codex/supervision/degeneration_guard.h"
#include "codex/turn_proxy.h"
#include "codex/watchdogs.h"
#include "feed/codex_child_agents.h"
#include "feed/codex_dock.h"
#include "feed/codex_items.h"
#include "feed/shell_analysis.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

// The thread sets are updated before the finish check, so a playtest thread recorded from this
// notification is already known when its end is looked up. The end of any other child changes
// nothing here.
void codexTurn::trackChildren(const std::string& method, const Json& params) {
  codexTrackSubAgentActivity(params, childThreads_, playtestThreads_);
  if (auto ended = codexFinishedSubAgentThread(params); ended && playtestThreads_.count(*ended)) {
    playtestFinished_ = true;
    sendPlaytestReport();
  }
  if (method == "thread/started") codexTrackStartedChildThread(params, childThreads_, playtestThreads_);
}

// Keeps the dock and the child records in step with each notification, and ends a held parent turn
// when its last running child completes.
void codexTurn::childBookkeeping(const std::string& method, const Json& params, const std::string& conversation,
                                 const std::string& eventTurn, bool child) {
  const bool otherThread = !conversation.empty() && conversation != threadID_;
  // A thread the dock already knows still gets its card updates even when the caller does not
  // count it as a child.
  const bool dockChild = child || (otherThread && feed::sessionSubagentDock(s_)->known(conversation));
  hintAgentID_ = feed::codexDockObserveNotification(s_, method, params, conversation, dockChild, playtestThreads_,
                                                    dockEmitter());
  if (child) (void)children_.get(conversation, now());
  // Events of the parent thread, or without a conversation id, stop here, so the parent's own
  // turn/completed can't release the hold below.
  if (!otherThread) return;
  if (method == "turn/started") {
    children_.noteTurnStarted(conversation, eventTurn, now());
  } else if (method == "turn/completed" || method == "turn/aborted") {
    // The completion is recorded before running() is asked below; otherwise the last child could
    // still count itself as running and the hold would not end.
    children_.noteTurnCompleted(conversation);
    if (playtestThreads_.count(conversation)) {
      playtestFinished_ = true;
      sendPlaytestReport();
    }
    // Without a hold the parent is still working on its own turn, so a child's end must not
    // complete it.
    if (!heldForChildren_) return;
    auto dock = feed::sessionSubagentDock(s_);
    // Only a card still marked running is closed as finished; one that was stopped or closed
    // earlier keeps its state.
    if (auto [card, known] = dock->snapshot(conversation); child && known && card.State == "running") {
      claude::subagentObservation o;
      o.state = "finished";
      dock->observe(conversation, dockEmitter(), o);
    }
    // With two children held, the first completion leaves one running and nothing happens; the
    // second empties the list, sends the report and completes the turn.
    if (children_.running(s_, childThreads_).empty()) {
      KLOG("[CODEX][CHILD] all child agents finished; ending the held turn");
      sendPlaytestReport();
      turnCompleted_ = true;
    }
  }
}

// Sorts one item event between the playtest report, the child cards and the parent's answer. It
// returns true when the item's text was taken here and must not be shown as the parent's words.
bool codexTurn::childItem(const std::string& method, const Json& params, const std::string& thread, bool child) {
  const Json item = feed::codexNotificationItem(params);
  const bool completed = method == "item/completed";
  // Both trackers run before the wait check, because that check looks for a receiver in
  // playtestThreads_.
  codexTrackCollabReceiverThreads(item, childThreads_);
  codexTrackPlaytestSubagents(item, playtestThreads_);
  const bool playtestWait = codexPlaytestWaitItem(item) && codexHasPlaytestReceiver(item, playtestThreads_);
  // Opens a window that the completed wait item closes at the end of this method. In between, a
  // message completed on the parent thread is held as the playtest report.
  if (playtestWait && !completed) waitingForPlaytest_ = true;
  if (completed && child) childLoopGuard(item, thread);
  // This runs before playtestEvent is worked out below, so the item that reveals a playtest runner
  // is already treated as coming from one.
  if (child && codexTrackPlaytestToolUse(item, thread, playtestThreads_)) {
    KLOG("[CODEX][PLAYTEST] child thread {} called a playtest tool; treating it as the playtest runner", thread);
  }
  codexPlaytestAgentFilter filter{[this](const std::string& id) {
    return codexIsPlaytestAgentCandidate(id, childThreads_, playtestThreads_);
  }};
  if (completed && !child) {
    std::optional<std::string> report = codexPlaytestResultFromItem(item, filter);
    // The engine hands a child's result to the parent as a user message without a role.
    if (!report && feed::codexCanonicalCollabToolName(feed::codexItemKind(item)) == "usermessage") {
      report = codexPlaytestResultFromNotificationBlocks(feed::codexField(item, {"content"}), filter);
    }
    if (report) {
      holdPlaytestReport(*report);
      playtestFinished_ = true;
      sendPlaytestReport();
    }
  }
  const std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  const bool playtestEvent = child && playtestThreads_.count(thread) > 0;
  bool consumed = false;
  if (completed && type == "agent_message" && (playtestEvent || (waitingForPlaytest_ && !child))) {
    // A playtest runner's words are its report, never the parent's answer.
    const std::string itemID = feed::codexFieldString(item, {"id"});
    // Drops the text streamed so far for this item, so that the report does not also stay in the
    // live answer.
    if (liveText_ && !itemID.empty()) liveText_->discard(itemID);
    holdPlaytestReport(feed::codexExtractAgentMessageText(item));
    consumed = true;
  } else if (completed && type == "error" && playtestEvent) {
    holdPlaytestReport(
        feed::codexFirstNonEmpty({feed::codexFieldString(item, {"message"}), feed::codexFieldString(item, {"text"})}));
    consumed = true;
  } else if (child && (type == "agent_message" || type == "error")) {
    consumed = true;  // a child's own words go to its card
  }
  // Cleared only after the branches above, which still need the flag for the item being handled.
  if (playtestWait && completed) waitingForPlaytest_ = false;
  return consumed;
}

// Returns true when the parent's completed turn must stay open for running children. A killed
// session never waits, and the hint is sent once even if this is asked again.
bool codexTurn::holdForChildren() {
  if (s_.isKilled()) return false;
  auto running = children_.running(s_, childThreads_);
  if (running.empty()) return false;
  heldForChildren_ = true;
  if (!waitHintSent_) {
    waitHintSent_ = true;
    KLOG("[CODEX][CHILD] parent turn completed with {} child agent(s) running; waiting for them", running.size());
    feed::emitCodexChildWaitHint([this](desktopwire::StreamMessage m) { send(std::move(m)); },
                                 static_cast<int>(running.size()));
  }
  return true;
}

// Builds the function that interrupts a child's turn, or an empty one when there is no client. The
// lambda holds its own copy of client_ rather than this, and waits at most 1.5 seconds for the
// reply.
feed::codexChildAgents::InterruptTurn codexTurn::childInterrupt() {
  if (!client_) return nullptr;
  return [engine = client_](const std::string& thread, const std::string& turn) -> base::Status {
    auto r = engine->sendRequestWithTimeout("turn/interrupt", Json{{"threadId", thread}, {"turnId", turn}}, 1500ms);
    if (!r) return base::fail(r.error());
    return {};
  };
}

// Each child thread has its own guard, so steps repeated by one child are not added to those of a
// sibling or the parent.
void codexTurn::childLoopGuard(const Json& item, const std::string& thread) {
  feed::codexChildAgent* c = children_.get(thread, now());
  // A child that was already stopped is skipped, so items arriving late can't stop it or report it
  // a second time.
  if (!c || !c->stoppedBy.empty()) return;
  supervision::codexDegenerationGuard& guard = childGuards_[thread];
  const std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  if (type == "reasoning") guard.noteReasoning();
  if (type == "agent_message") guard.noteProgress();
  auto v = guard.observeCompletedItem(item);
  if (!v) return;
  KLOG("[CODEX][DEGEN] guard={} period={} repeats={} calls={} fingerprint={} child_thread={} parent_thread={}; "
       "stopping the child",
       v->guard, v->period, v->repeats, v->calls, base::goQuote(feed::codexTruncate(v->fingerprint, 200)),
       base::goQuote(thread), base::goQuote(threadID_));
  stopChild(c, "loop_guard_" + v->guard, "Kavrino stopped this agent: it was repeating the same steps.");
  // The larger count is reported: 3 repeats and 12 calls give 12.
  feed::noteCodexChildGuardStop(opts_.billingTurnID, credits_, v->guard, v->cutoffAt, std::max(v->repeats, v->calls));
  endHoldWhenNoChildRuns();
}

// Interrupts the child through children_, which gets the reason, then marks its card stopped with
// the text the user sees. A null child is accepted because a lookup by id may find none.
void codexTurn::stopChild(feed::codexChildAgent* c, const std::string& reason, const std::string& cardError) {
  if (!c) return;
  children_.stop(childInterrupt(), c, reason);
  claude::subagentObservation o;
  o.state = "stopped";
  o.error = cardError;
  feed::sessionSubagentDock(s_)->observe(c->threadID, dockEmitter(), o);
}

void codexTurn::childRefusalCheck() {
  if (childThreads_.empty()) return;
  bool stopped = false;
  for (const auto& id : children_.running(s_, childThreads_)) {
    auto [refusals, first] = codexTurnProxyAgentApplyPatchRefusals(&s_, id);
    // Two refusals are tolerated and the third stops the child: of two children with 2 and 3
    // refusals, only the second is stopped.
    if (refusals <= 2) continue;
    KLOG("[CODEX][DEGEN] guard=apply_patch_thrash refusals={} child_thread={} parent_thread={}; stopping the child",
         refusals, base::goQuote(id), base::goQuote(threadID_));
    stopChild(children_.find(id), "apply_patch_thrash",
              "Kavrino stopped this agent: its edits kept being refused (the same patch, or no change).");
    feed::noteCodexChildGuardStop(opts_.billingTurnID, credits_, "apply_patch_thrash", first, refusals);
    stopped = true;
  }
  // Checked once after the loop, when every thrashing child has been stopped, rather than after
  // each one.
  if (stopped) endHoldWhenNoChildRuns();
}

// Stopping a child may leave a held parent with nothing to wait for, so the stop paths call this.
// It acts only on a held turn that is not yet completed, and sends the pending report before
// completing it.
void codexTurn::endHoldWhenNoChildRuns() {
  if (heldForChildren_ && !turnCompleted_ && children_.running(s_, childThreads_).empty()) {
    sendPlaytestReport();
    turnCompleted_ = true;
  }
}

// Stops running children that went quiet. The time since the last progress and the time since the
// last work are both judged, together with the tools the child has open, so each child is measured
// by its own activity and not the parent's.
void codexTurn::childDeadAir(TimePoint at) {
  for (const auto& id : children_.running(s_, childThreads_)) {
    feed::codexChildAgent* c = children_.find(id);
    if (!c) continue;
    codexDeadAir d = codexTurnDeadAirExpired(c->lastProgress, c->lastWork, at, false, openTools_.openOn(id),
                                             opts_.reasoningLevel);
    if (!d.expired) continue;
    KLOG("[CODEX][CHILD] child thread={} dead air ({}) silent={} no_work={}; stopping it", base::goQuote(id), d.kind,
         base::goDuration(std::chrono::round<std::chrono::seconds>(at - c->lastProgress)),
         base::goDuration(std::chrono::round<std::chrono::seconds>(at - c->lastWork)));
    stopChild(c, "watchdog_" + d.kind, "Kavrino stopped this agent: it stopped responding.");
  }
  // A parent held only for children that are stopped now ends.
  endHoldWhenNoChildRuns();
}

// Last step for the children when the turn is over. After a clean end, unfinished children are
// left as they are; after an error, a kill or an end without completion they are stopped and their
// cards closed.
void codexTurn::settleChildren() {
  auto unfinished = children_.unfinished(s_, childThreads_);
  const bool endedCleanly = turnCompleted_ && !turnError_ && !s_.isKilled();
  if (!unfinished.empty() && !endedCleanly) {
    auto dock = feed::sessionSubagentDock(s_);
    auto engine = client_;
    for (const auto& id : unfinished) {
      children_.stop(childInterrupt(), children_.get(id, now()), "parent_frame_ended");
      claude::subagentObservation o;
      o.state = "stopped";
      dock->observe(id, dockEmitter(), o);
    }
    // The callback that can stop the whole engine is passed only when there is a client; otherwise
    // the function is null.
    feed::noteCodexOrphanedChildren(
        engine ? std::function<void(const std::string&)>(
                     [this, engine](const std::string& reason) { stopCodexEngine(s_, engine, reason); })
               : nullptr,
        unfinished);
  }
  // The flag lets the dock be finished once, even if settling runs again.
  if (!dockFinished_) {
    dockFinished_ = true;
    feed::codexDockFinishTurn(s_, childThreads_, s_.isKilled(), dockEmitter());
  }
  if (!s_.isKilled()) sendPlaytestReport();
}

// Sends the held report at most once per turn, and not for a killed session or blank text. Callers
// can therefore call it at every point where the playtest may have ended.
void codexTurn::sendPlaytestReport() {
  if (playtestReportSent_ || s_.isKilled() || base::trimSpace(pendingPlaytestReport_).empty()) return;
  playtestReportSent_ = true;
  playtestOutputSeen_ = true;
  lastPlaytestResult_ = base::trimSpaceCopy(pendingPlaytestReport_);
  sendContent("playtest_result", Json{{"message", lastPlaytestResult_}});
  pendingPlaytestReport_.clear();
}

// Keeps the newest report until one is sent: holding "A" and then "B" sends "B". Blank text does
// not replace a held report, and after sending nothing more is held.
void codexTurn::holdPlaytestReport(const std::string& text) {
  std::string t = base::trimSpaceCopy(text);
  if (t.empty() || t == lastPlaytestResult_ || playtestReportSent_) return;
  playtestOutputSeen_ = true;
  pendingPlaytestReport_ = t;
}

// Puts a finished playtest's report ahead of the parent's answer; while the playtest is still
// going, the report stays held.
void codexTurn::flushPlaytestReportBeforeAnswer() {
  if (playtestFinished_) sendPlaytestReport();
}

}  // namespace kavrino::codex
