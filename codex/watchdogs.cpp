/*
 * Turns a snapshot of a turn's clocks and flags into one decision and changes nothing itself. The
 * two expiry functions pick a base budget, scale it through codexBudget and hand it to check;
 * codexTurnDeadAirExpired combines them, and codexWatchdogTick runs that between the pre-dispatch
 * check and the terminal replay. Early returns keep those three outcomes exclusive, while a
 * reconcile may start alongside a pre-dispatch stall or a replay.
 */
#include "codex/watchdogs.h"

#include <algorithm>

#include "base/strings.h"
#include "codex/context.h"
#include "codex/pre_dispatch.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

bool set(codexWatchdogTime t) { return t != codexWatchdogTime{}; }

codexBudgetCheck check(codexWatchdogTime since, codexWatchdogTime now, std::chrono::nanoseconds budget) {
  codexBudgetCheck c{budget, false};
  // An unset clock or a budget of zero or less never expires; reaching the budget exactly does.
  c.expired = set(since) && set(now) && budget > 0ns && now - since >= budget;
  return c;
}

}  // namespace

bool codexIsDeepReasoningLevel(std::string_view level) {
  const std::string l = base::toLowerAscii(base::trimSpace(level));
  return l == "max" || l == "ultra" || l == "xhigh";
}

codexBudgetCheck codexStreamSilenceExpiredForReasoning(codexWatchdogTime since, codexWatchdogTime now,
                                                       bool awaitingRetry, int openItems, std::string_view level) {
  std::chrono::nanoseconds budget = 720s;
  // The first match wins: an open item outranks a retry, and a retry outranks the level, so
  // "xhigh" while awaiting a retry gets 660s, not 780s.
  if (openItems > 0) {
    budget = 1200s;
  } else if (awaitingRetry) {
    budget = 660s;
  } else if (codexIsDeepReasoningLevel(level)) {
    budget = 780s;
  }
  return check(since, now, codexBudget(budget));
}

codexBudgetCheck codexNoWorkExpired(codexWatchdogTime since, codexWatchdogTime now, int openItems,
                                    std::string_view level) {
  std::chrono::nanoseconds budget = 780s;
  if (openItems > 0) {
    budget = 1200s;
  } else if (codexIsDeepReasoningLevel(level)) {
    budget = 840s;
  }
  return check(since, now, codexBudget(budget));
}

codexDeadAir codexTurnDeadAirExpired(codexWatchdogTime lastProgress, codexWatchdogTime lastWork,
                                     codexWatchdogTime now, bool awaitingRetry, int openItems,
                                     std::string_view level) {
  codexDeadAir d;
  auto silence = codexStreamSilenceExpiredForReasoning(lastProgress, now, awaitingRetry, openItems, level);
  if (silence.expired) return {silence.budget, now - lastProgress, "silence", true};
  auto work = codexNoWorkExpired(lastWork, now, openItems, level);
  if (work.expired) return {work.budget, now - lastWork, "no_work", true};
  return d;
}

// The 1ms floor keeps the period above zero however far the budget is scaled down.
std::chrono::nanoseconds codexWatchdogTickPeriod() { return std::max<std::chrono::nanoseconds>(codexBudget(5s), 1ms); }

codexWatchdogDecision codexWatchdogTick(const codexWatchdogState& st, codexWatchdogTime now) {
  codexWatchdogDecision d;
  // Reconcile: the parent has been quiet a while and the last reconcile is not recent.
  if (!st.reconcilePending && st.hasInitialTurn && set(st.lastParentActivity) &&
      now - st.lastParentActivity >= codexBudget(30s) &&
      (!set(st.lastReconcileStart) || now - st.lastReconcileStart >= codexBudget(60s))) {
    // The state is const, so the caller must record the start; with unchanged state the next tick
    // asks again.
    d.startReconcile = true;
  }
  if (st.hasDispatchWatch &&
      codexPreDispatchExpired(st.dispatchWaitStart, now, st.dispatched, st.active, codexBudget(kCodexAwaitDispatchBudget))) {
    d.preDispatchStalled = true;
    d.dispatchWait = now - st.dispatchWaitStart;
    return d;
  }
  if (st.parentCompleted) return d;
  d.deadAir = codexTurnDeadAirExpired(st.lastProgress, st.lastWork, now, st.awaitingStreamRetry, st.openItems,
                                      st.reasoningLevel);
  if (d.deadAir.expired) {
    // A reconcile started just now may still end the turn properly.
    const bool pendingRecent =
        d.startReconcile || (st.reconcilePending && set(st.lastReconcileStart) &&
                             now - st.lastReconcileStart < codexBudget(15s));
    if (pendingRecent) {
      // Only the flag is cleared; budget, elapsed and kind still describe the held expiry.
      d.deadAir.expired = false;
      d.deadAirHeldForReconcile = true;
    }
    return d;
  }
  if (st.hasCachedTerminal) {
    // The wait runs from the later clock, so any newer event postpones the replay.
    codexWatchdogTime since = std::max(st.lastEvent, st.rejectedTerminalAt);
    if (set(since) && now - since >= codexBudget(5s)) d.replayTerminal = true;
  }
  return d;
}

}  // namespace kavrino::codex
