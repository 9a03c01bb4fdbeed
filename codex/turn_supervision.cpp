// The Codex turn's supervision: the periodic tick (pre-dispatch stall, reconcile, gateway
// rejection, dead air, the replay of a held terminal), the parent's loop guard, the
// apply_patch refusal check and the spend checkpoint.
#include "codex/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/app_server_client.h"
#include "codex/context.h"
#include "codex/pre_dispatch.h"
#include "codex/supervision/degeneration_guard.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/loop_guard_event.h"
#include "codex/supervision/loop_waiver.h"
#include "codex/supervision/spend_turn.h"
#include "codex/supervision/unavailability_reminders.h"
#include "codex/turn_proxy.h"
#include "codex/turn_stages.h"
#include "codex/watchdogs.h"
#include "feed/codex_items.h"
#include "feed/shell_analysis.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

// Decides when a running Codex turn must be ended, nudged or recovered, working from the periodic
// tick, from items as they complete and from the answer to an asynchronous reconcile. The tick
// copies the turn's fields into a plain state, lets codexWatchdogTick judge it and acts on the
// decision. Endings take two forms: a failure goes through endError, while a guard that stops the
// turn with or without a notice sets turnCompleted_, so the turn counts as a success. Where a
// guard interrupts the engine, it calls clearActiveTurn afterwards even if the interrupt failed,
// so any ids it needs must be read first.
void codexTurn::tick() {
  if (spendCheckpointStep()) return;
  codexWatchdogState st;
  st.lastEvent = lastEvent_;
  st.lastProgress = lastProgress_;
  st.lastWork = lastWork_;
  st.lastParentActivity = lastParentActivity_;
  st.dispatchWaitStart = dispatchWaitStart_;
  st.rejectedTerminalAt = rejectedTerminalAt_;
  st.lastReconcileStart = lastReconcileStart_;
  st.reconcilePending = reconcilePending_;
  st.hasInitialTurn = !initialTurnID_.empty();
  st.parentCompleted = turnCompleted_;
  st.awaitingStreamRetry = awaitingStreamRetry_;
  st.hasCachedTerminal = rejectedTerminal_.has_value();
  st.openItems = openTools_.open();
  // A turn counts as active as soon as one sign of life exists: first output, a known child thread
  // or an open tool item.
  st.active = firstOutputSeen_ || !childThreads_.empty() || st.openItems > 0;
  st.reasoningLevel = opts_.reasoningLevel;
  st.hasDispatchWatch = dispatchWatch_ != nullptr;
  // Without a watch, dispatched is false as well, so hasDispatchWatch is what separates "not sent
  // yet" from "nobody is watching".
  st.dispatched = dispatchWatch_ && dispatchWatch_->dispatched();
  const TimePoint at = now();
  codexWatchdogDecision d = codexWatchdogTick(st, at);
  // The fence is tried only for a stall with a proxy present. If it returns false the tick carries
  // on, but preDispatchStalled still keeps the child check below from running.
  if (d.preDispatchStalled && dispatchProxy_ && dispatchProxy_->fenceStalledEngine(dispatchWatch_)) {
    // The engine never sent its model request: its generation is retired at the proxy,
    // so a late request is refused rather than billed, and the driver relaunches.
    KLOG("[CODEX][PRE-DISPATCH] no model request {} after turn/start; fencing the engine (session={})",
         base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d.dispatchWait)), s_.sessionID);
    auto stuck = std::make_shared<codexPreDispatchStuck>();
    stuck->stage = codexPreDispatchStagePhrase("await_dispatch");
    stuck->accepted = true;
    stuck->userFrame = userFrame_;
    stuck->engine = client_;
    endError(codexPreDispatchStuckError(stuck));
    return;
  }
  // The request is only started here and the tick does not wait for it. reconcilePending_ stays
  // set until handleReconcile takes the answer, and the watchdog sees both it and the start time
  // on later ticks.
  if (d.startReconcile) {
    lastReconcileStart_ = at;
    reconcilePending_ = true;
    reconcileAnswer_ = client_->reconcileTurnAsync(threadID_, initialTurnID_, recovery_);
  }
  // A gateway rejection the engine never acted on ends the turn with the rejection's text.
  if (auto rejection = codexGatewayTerminalError(s_, turnBeganAt_, opts_.billingTurnID, threadID_);
      rejection && at - rejection->at >= codexBudget(10s) && lastWork_ <= rejection->at) {
    // Two conditions have held by now: the rejection is at least the scaled 10 s old, and no work
    // came after it. A rejection at second 100 with work at second 101 leaves the turn running,
    // because the engine evidently went on.
    KLOG("[CODEX] gateway rejected the turn's request code={} {} ago and codex never ended the turn; ending it",
         base::goQuote(rejection->code),
         base::goDuration(std::chrono::duration_cast<std::chrono::seconds>(at - rejection->at)));
    if (auto r = client_->interruptActiveTurn(1500ms); !r) {
      KLOG("[CODEX] turn/interrupt after gateway rejection failed: {}",
           supervision::codexEngineErrForLog(&r.error()));
    }
    client_->clearActiveTurn();
    endError(rejection->userError().withKind(std::string(kCodexGatewayRefusalKind)));
    return;
  }
  if (!d.preDispatchStalled) childDeadAir(at);
  // What follows ends the parent's turn, so a turn already completed by this point must stop here
  // or it would be ended a second time.
  if (turnCompleted_) return;
  // Expired dead air wins over a held terminal: when both are reported in the same tick, the turn
  // ends as silent and the terminal is not replayed.
  if (d.deadAir.expired) {
    endDeadAir(d.deadAir);
  } else if (d.replayTerminal && rejectedTerminal_) {
    replayRejectedTerminal();
  }
}

void codexTurn::endDeadAir(const codexDeadAir& d) {
  // Read once, so that the log line and the dead_air message report the same number.
  const int open = openTools_.open();
  auto [activeThread, activeTurn] = client_->activeTurn();
  KLOG("[CODEX][DEAD-AIR] No active-turn {} for {} (kind={} budget={} awaiting_stream_retry={} open_items={} "
       "reasoning={} thread={} turn={}); ending wedged turn",
       d.kind == "silence" ? "progress" : "model or tool output",
       base::goDuration(std::chrono::round<std::chrono::seconds>(d.elapsed)), d.kind,
       base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d.budget)), awaitingStreamRetry_, open,
       base::goQuote(opts_.reasoningLevel), base::goQuote(threadID_), base::goQuote(initialTurnID_));
  Json diagnostics = diagnostics_.snapshot(now());
  diagnostics["unapproved_mcp_servers"] = client_->unapprovedMCPCount();
  KLOG("[CODEX][DEAD-AIR] diagnostics={}", base::dumpJson(diagnostics));
  if (opts_.onMessage) {
    Json content = Json::object();
    content["diagnostics"] = diagnostics;
    // Both durations go out as whole milliseconds, whereas the log rounds the silence to seconds;
    // 3600 ms is sent as 3600 but logged as 4 s.
    content["budget_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d.budget).count();
    content["silence_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d.elapsed).count();
    content["dead_air_kind"] = d.kind;
    content["awaiting_stream_retry"] = awaitingStreamRetry_;
    content["open_items"] = open;
    content["reasoning_level"] = opts_.reasoningLevel;
    content["model"] = opts_.model;
    content["turn_stages"] = stages_->summary();
    sendContent("dead_air", content);
  }
  if (auto st = client_->interruptActiveTurn(1500ms); !st) {
    KLOG("[CODEX][DEAD-AIR] turn/interrupt after silence failed: {}", supervision::codexEngineErrForLog(&st.error()));
  }
  client_->clearActiveTurn();
  // Text that was streamed without a finished answer is flushed before the error, so the user
  // keeps the partial words. With an answer already emitted the flush is skipped.
  if (!answerEmitted_) flushStreamedTexts();
  endError(base::Error(kCodexStreamSilenceText, "codex_stream_silence"));
}

void codexTurn::replayRejectedTerminal() {
  // The pair is copied out before the reset below, which would otherwise destroy the method and
  // params still in use. Resetting first also means the terminal cannot be replayed twice.
  auto [method, params] = *rejectedTerminal_;
  rejectedTerminal_.reset();
  KLOG("[CODEX] Accepting previously rejected turn terminal after {} of stream silence",
       base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(now() - lastEvent_)));
  if (method == "turn/aborted") {
    abortTurn(params);
    return;
  }
  // Params may wrap the turn or be the turn: {"turn":{"id":"a"}} yields the inner object, while a
  // missing, non-object or empty "turn" falls back to params itself.
  const Json* turn = &params;
  if (auto it = params.find("turn"); it != params.end() && it->is_object() && !it->empty()) turn = &*it;
  completeTurn(*turn, feed::codexFirstNonEmpty({feed::codexFieldString(params, {"turnId"}),
                                                feed::codexFieldString(*turn, {"id"})}));
}

void codexTurn::handleReconcile(const supervision::codexTurnReconcileResult& r) {
  // Cleared ahead of every return below, so that an unavailable or late answer cannot leave the
  // watchdog believing a reconcile is still running.
  reconcilePending_ = false;
  reconcileAnswer_.reset();
  // A null turn means no terminal was recovered, with or without an error. The turn goes on and a
  // later tick may ask again.
  if (r.turn.is_null()) {
    if (r.err) KLOG("[CODEX] Terminal reconciliation unavailable: {}", supervision::codexEngineErrForLog(&*r.err));
    return;
  }
  // The answer is asynchronous, so the turn may have been killed, completed or failed in the
  // meantime; acting on it then would end the turn twice.
  if (s_.isKilled() || turnCompleted_ || turnError_) return;
  const std::string status = feed::codexFieldString(r.turn, {"status"});
  client_->rememberRecoveredTurn(threadID_, initialTurnID_);
  KLOG("[CODEX] Recovered terminal status={} for the active turn via {} runtime_status={}", base::goQuote(status),
       r.source, base::goQuote(r.runtimeStatus));
  // The texts already emitted are passed in so that only new ones are shown. With "All set."
  // emitted and a recovered turn holding "All set." and "And one more thing.", only the second
  // goes out. This must precede completeTurn.
  for (const auto& text : supervision::codexReconciledAgentMessages(r.turn, emittedTexts_)) agentText(text);
  if (status == "completed") {
    completeTurn(Json::object(), feed::codexFirstNonEmpty({trackedTurnID_, initialTurnID_}));
  } else if (status == "interrupted") {
    abortTurn(Json::object());
  } else {
    // Any status other than completed or interrupted, an empty one included, is a failure. The
    // engine's own message is used if there is one, else the fixed text.
    std::string message;
    if (auto it = r.turn.find("error"); it != r.turn.end() && it->is_object()) {
      message = feed::codexFieldString(*it, {"message"});
    }
    client_->clearActiveTurn();
    endError(base::Error(feed::codexFirstNonEmpty({message, "Codex turn failed"})));
  }
}

// Makes the same lookup and the same error kind as the tick, but without its age and later-work
// conditions, so a fresh rejection is returned at once.
std::optional<base::Error> codexTurn::gatewayRefusal() {
  auto rejection = codexGatewayTerminalError(s_, turnBeganAt_, opts_.billingTurnID, threadID_);
  if (!rejection) return std::nullopt;
  return rejection->userError().withKind(std::string(kCodexGatewayRefusalKind));
}

void codexTurn::parentLoopGuard(const Json& item, const std::string& type) {
  if (type == "reasoning") degeneration_.noteReasoning();
  auto verdict = degeneration_.observeCompletedItem(item);
  // A healthy item is also a chance to run the spend checkpoint between ticks. Its result can be
  // dropped because the step sets turnCompleted_ itself.
  if (!verdict) {
    (void)spendCheckpointStep();
    return;
  }
  const std::string fingerprint = base::goQuote(feed::codexTruncate(verdict->fingerprint, 200));
  auto [activeThread, activeTurn] = client_->activeTurn();
  // The detector grants a nudge before it allows a stop: the turn goes on after this branch, and a
  // later verdict without a nudge falls through to the interrupt.
  if (degeneration_.takeRepeatNudge(*verdict)) {
    supervision::postCodexLoopGuardEvent(s_.sessionID, sessionKey_, "nudge", opts_.billingTurnID, opts_.model, credits_,
                                         *verdict);
    KLOG("[CODEX][DEGEN] guard={} period={} repeats={} fingerprint={} thread={} turn={}; nudging (stop only if it "
         "repeats again)",
         verdict->guard, verdict->period, verdict->repeats, fingerprint, base::goQuote(activeThread),
         base::goQuote(activeTurn));
    // The task owns what it uses: the turn may be over by the time it runs.
    base::startDetachedOrLog("[CODEX][DEGEN]", "the repeat nudge", [engine = supervision::codexSupervisedEnginePtr(client_),
                                                                     thread = activeThread, turn = activeTurn] {
      auto st = supervision::codexRepeatNudgeSteerSender(engine, thread, turn, supervision::kCodexRepeatNudgeText);
      if (!st) {
        KLOG("[CODEX][DEGEN] repeat nudge not delivered thread={} turn={} err={}", base::goQuote(thread),
             base::goQuote(turn), supervision::codexEngineErrForLog(&st.error()));
      }
    });
    return;
  }
  KLOG("[CODEX][DEGEN] guard={} period={} repeats={} calls={} fingerprint={} thread={} turn={}; interrupting "
       "degenerate turn",
       verdict->guard, verdict->period, verdict->repeats, verdict->calls, fingerprint, base::goQuote(activeThread),
       base::goQuote(activeTurn));
  if (auto st = client_->interruptActiveTurn(1500ms); !st) {
    KLOG("[CODEX][DEGEN] turn/interrupt after degeneration failed: {}", supervision::codexEngineErrForLog(&st.error()));
  }
  client_->clearActiveTurn();
  // Unlike the refused-patch stop, a degenerate turn also gives up its thread, so the next prompt
  // does not resume the repeating context.
  quarantinePoisonedCodexThread(s_);
  // With an answer already shown, a stop notice would only contradict it, so the turn ends quietly
  // and only the event records why.
  if (answerEmitted_) {
    supervision::postCodexLoopGuardEvent(s_.sessionID, sessionKey_, "quiet_end", opts_.billingTurnID, opts_.model,
                                         credits_, *verdict);
    KLOG("[CODEX][DEGEN] answer already emitted this turn; ending turn without the stop notice");
  } else {
    supervision::postCodexLoopGuardEvent(s_.sessionID, sessionKey_, "stop", opts_.billingTurnID, opts_.model, credits_,
                                         *verdict);
    const std::string notice = supervision::codexDegenerationStopMessageFor(opts_.model, credits_, *verdict);
    agentText(notice);
    // The notice is for the user, not the assistant history.
    if (!emittedTexts_.empty() && emittedTexts_.back() == base::trimSpace(notice)) emittedTexts_.pop_back();
  }
  auto [waiver, waiverOK] = supervision::codexLoopWaiverRequestFromVerdict(opts_.billingTurnID, *verdict);
  supervision::startCodexLoopWaiver(s_, credits_, waiverOK, &waiverRequested_, opts_.onMessage, std::move(waiver));
  turnCompleted_ = true;
}

// A parent whose patches keep being refused (no change, the same patch again, too many edits
// in a row on one script) is spending the user's turn on nothing: end the turn, keep the thread.
void codexTurn::patchRefusalCheck() {
  const int refusals = codexTurnProxyApplyPatchRefusals(s_);
  // Two refusals are tolerated; the third ends the turn.
  if (refusals <= 2) return;
  auto [activeThread, activeTurn] = client_->activeTurn();
  KLOG("[CODEX][DEGEN] guard=apply_patch_thrash refusals={} thread={} turn={}; interrupting turn (thread kept)",
       refusals, base::goQuote(activeThread), base::goQuote(activeTurn));
  if (auto st = client_->interruptActiveTurn(1500ms); !st) {
    KLOG("[CODEX][DEGEN] turn/interrupt after apply_patch thrash failed: {}",
         supervision::codexEngineErrForLog(&st.error()));
  }
  client_->clearActiveTurn();
  agentText(std::string(kCodexApplyPatchThrashStopText));
  // The notice is for the user, not the assistant history.
  if (!emittedTexts_.empty() && emittedTexts_.back() == base::trimSpace(kCodexApplyPatchThrashStopText)) {
    emittedTexts_.pop_back();
  }
  // The claim runs from the first refusal, not from the third that triggered the stop, so it
  // covers the whole wasted stretch.
  auto [waiver, waiverOK] = supervision::codexApplyPatchThrashWaiverRequest(
      opts_.billingTurnID, codexTurnProxyApplyPatchFirstRefusalAt(s_), refusals);
  supervision::startCodexLoopWaiver(s_, credits_, waiverOK, &waiverRequested_, opts_.onMessage, std::move(waiver));
  turnCompleted_ = true;
}

bool codexTurn::spendCheckpointStep() {
  // A true result means "this step ended the turn", so a turn without a checkpoint, or one already
  // over or killed, returns false.
  if (!spend_ || turnCompleted_ || turnError_ || s_.isKilled()) return false;
  auto [activeThread, activeTurn] = client_->activeTurn();
  supervision::codexSpendStep step;
  step.checkpoint = spend_;
  step.emit = opts_.onMessage;
  step.engine = supervision::codexSupervisedEnginePtr(client_);
  step.thread = activeThread;
  step.turn = activeTurn;
  step.assistantTexts = static_cast<int>(emittedTexts_.size());
  // The step is rebuilt on each call, so the text count at firing lives in the turn and is reached
  // through a pointer.
  step.textsAtFire = &textsAtSpendFire_;
  step.showText = [this](const std::string& text) {
    agentText(text);
    // The stop text is for the user, not the assistant history.
    if (!emittedTexts_.empty() && emittedTexts_.back() == base::trimSpace(text)) emittedTexts_.pop_back();
  };
  // The parent is marked as ended even when the interrupt fails, since the turn is given up either
  // way.
  step.interrupt = [this] {
    if (auto st = client_->interruptActiveTurn(1500ms); !st) {
      KLOG("[CODEX][SPEND-CHECKPOINT] turn/interrupt failed: {}", supervision::codexEngineErrForLog(&st.error()));
    }
    client_->clearActiveTurn();
    s_.setCodexParentTurnEnded(true);
  };
  if (!supervision::runCodexSpendCheckpointStep(step)) return false;
  turnCompleted_ = true;
  return true;
}

void codexTurn::noteSpendItem(const std::string& method, const std::string& itemID, const Json& item, bool parent) {
  if (!spend_) return;
  if (method == "item/started") {
    if (supervision::codexSpendCheckpointItemIsMutationTool(item)) spend_->noteMutationStarted(itemID);
    return;
  }
  if (method != "item/completed") return;
  // Runs for each completed item without looking at its kind, and before the parent check, so a
  // child's mutation is closed too. Changes and compactions below count for the parent only.
  spend_->noteMutationDone(itemID);
  if (!parent) return;
  if (supervision::codexSpendCheckpointItemIsChange(item)) {
    spend_->noteChange("tool");
  } else if (supervision::codexItemIsContextCompaction(item)) {
    spend_->noteCompaction(threadID_);
  }
}

}  // namespace kavrino::codex
