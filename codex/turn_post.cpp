// The Codex turn's work after a turn that ended well: the continuations it may ask for,
// the turn-end save, the assistant history, the credits cost, and "done".
#include "codex/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "codex/app_server_client.h"
#include "codex/context.h"
#include "codex/models.h"
#include "codex/post_turn.h"
#include "codex/supervision/credits_cost.h"
#include "codex/supervision/turn_services.h"
#include "codex/turn_end_save_step.h"
#include "codex/turn_timeline.h"
#include "feed/codex_dock.h"
#include "session/history.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

// Each continuation returns its own status in place of this turn's, so "done" is sent from here
// only when none is started. The guard is stopped before each continuation, which needs the
// engine's notifications for itself.
base::Status codexTurn::postTurn() {
  logHealth();
  if (creditsPrefetch_) creditsPrefetch_->flush();
  // Taken before the checkpoint can switch continuations off, because the cost report needs the
  // setting the turn came in with.
  const bool capturedCounts = opts_.allowContinuations;
  if (spend_ && spend_->pausedTurn()) {
    if (opts_.allowContinuations) {
      KLOG("[CODEX][SPEND-CHECKPOINT] turn paused by the checkpoint; automatic continuations suppressed turn={}",
           base::goQuote(opts_.billingTurnID));
    }
    opts_.allowContinuations = false;
  }
  // Nothing else reads the engine between turns: keep its queue drained meanwhile.
  auto guard = supervision::startCodexPostTurnGuard(
      [c = client_](const base::ContextPtr& stop) {
        // A received notification is dropped and draining goes on. An empty receive also goes on,
        // unless the stop fired or the queue is closed and drained.
        auto& q = c->notifications();
        if (q.receive(stop)) return true;
        return !stop->done() && !(q.closed() && q.size() == 0);
      },
      codexPostTurnWindow());
  s_.setCodexParentTurnEnded(true);
  if (timeline_) timeline_->noteParentTurnEnded();
  // The last playtest result is preferred; the report still pending stands in when there is none.
  if (const std::string result = lastPlaytestResult_.empty() ? pendingPlaytestReport_ : lastPlaytestResult_;
      opts_.allowContinuations &&
      codexShouldForceParentPlaytestContinuation(playtestOutputSeen_, answeredAfterPlaytest_, result)) {
    guard->stop();
    KLOG("[CODEX][PLAYTEST] the parent ended without answering the playtest result; continuing it once");
    recordAssistantHistory();
    return runCodexContinuation(s_, buildCodexPlaytestParentContinuationRequest(opts_, credits_, result));
  }
  // Only a turn that did something, tool work or reasoning, is asked for a summary. One that did
  // nothing falls through to the missing-text failure.
  if (turnCompleted_ && !answerEmitted_ && !playtestReportSent_ && (parentToolWork_ || reasoningSeen_) &&
      opts_.allowContinuations) {
    guard->stop();
    KLOG("[CODEX] turn completed after tool work without an answer; asking for a final summary");
    return runCodexContinuation(s_, buildCodexFinalSummaryContinuationRequest(opts_, credits_));
  }
  if (!answerEmitted_ && !playtestReportSent_) {
    // The turn's script edits are saved whatever its outcome; the outcome follows the
    // save's notice.
    (void)runCodexTurnEndSaveStep(s_, guard->deadline(), dockEmitter(), false);
    guard->stop();
    // Saving comes before this return, with continuations refused, so a turn without text still
    // keeps its edits.
    return base::fail(kCodexNoAssistantText);
  }
  recordAssistantHistory();
  reportCreditsCost(capturedCounts);
  if (opts_.allowContinuations) {
    // Checks the last text sent, or an empty string when none was recorded. A correction reuses
    // the summary request and replaces only its prompt.
    if (auto correction = codexFalseUnavailabilityContinuation(
            s_, emittedTexts_.empty() ? std::string() : emittedTexts_.back(), opts_.model, guard->deadline())) {
      guard->stop();
      codexContinuationRequest req = buildCodexFinalSummaryContinuationRequest(opts_, credits_);
      req.prompt = *correction;
      return runCodexContinuation(s_, req);
    }
  }
  if (auto followUp = runCodexTurnEndSaveStep(s_, guard->deadline(), dockEmitter(), opts_.allowContinuations)) {
    guard->stop();
    // The flush is released before the follow-up starts, as that continuation runs within this
    // call.
    s_.releaseCodexTurnEndFlush();
    codexContinuationRequest req = buildCodexFinalSummaryContinuationRequest(opts_, credits_);
    req.prompt = *followUp;
    return runCodexContinuation(s_, req);
  }
  guard->stop();
  if (guard->elapsed() > 5s) {
    KLOG("[CODEX] post-turn steps took {} before done",
         base::goDuration(std::chrono::round<std::chrono::milliseconds>(guard->elapsed())));
  }
  // The flag keeps the dock from being finished twice, and it is set before the call.
  if (!dockFinished_) {
    dockFinished_ = true;
    feed::codexDockFinishTurn(s_, childThreads_, s_.isKilled(), dockEmitter());
  }
  desktopwire::StreamMessage done;
  done.Type = "done";
  send(std::move(done));
  return {};
}

void codexTurn::reportCreditsCost(bool capturedCounts) {
  // Credits are settled for a turn that completed or at least gave an answer; in other cases only
  // the log line is written.
  const bool due = credits_ && (turnCompleted_ || answerEmitted_);
  KLOG("[CODEX][BILLING] finalize candidate use_kavrino_credits={} turn_completed={} emitted_agent_text={} "
       "playtest_result={} should_finalize={} turn_id={} model={} route={} captured_events={} captured_total={:.6f}",
       credits_, turnCompleted_, answerEmitted_, playtestReportSent_, due, base::goQuote(trackedTurnID_),
       base::goQuote(opts_.model), base::goQuote(opts_.routePriority), creditsCapture_.count(),
       creditsCapture_.total());
  if (!due) return;
  // The tracked id is preferred, then the client's active turn. That id also stands in for an
  // empty billing id.
  std::string codexTurnID = trackedTurnID_.empty() ? client_->activeTurn().second : trackedTurnID_;
  std::string billing = base::trimSpaceCopy(opts_.billingTurnID);
  if (billing.empty()) billing = codexTurnID;
  // Subagents count if this turn knows of child threads or the session recorded a spawn for the
  // billing turn; either one is enough.
  const bool fullLadder = !childThreads_.empty() || s_.codexBillingTurnSpawnedSubagents(billing);
  supervision::finalizeCodexKavrinoCreditsCost(sessionKey_, billing, codexTurnID, opts_.onMessage, creditsCapture_,
                                               creditsPrefetch_, fullLadder, capturedCounts);
}

void codexTurn::recordAssistantHistory() {
  {
    std::lock_guard lock(s_.mu);
    // Set even when there is no history object to write to. The lock covers just this flag.
    s_.hasHistory = true;
  }
  if (!s_.history) return;
  for (const auto& t : emittedTexts_) s_.history->AddAssistantText(t);
}

}  // namespace kavrino::codex
