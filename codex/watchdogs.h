// The watchdogs of a Codex turn: the silence and no-work budgets (by reasoning level, open
// tool items and an announced stream retry) and the 5-second tick that decides, from the
// turn's clocks alone, whether to start a stall reconcile, end a turn whose engine never
// sent its request, end a dead-air turn, or replay a terminal event rejected earlier.
// Pure: the turn loop carries out what the tick decides, in the tick's order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kavrino::codex {

using codexWatchdogTime = std::chrono::steady_clock::time_point;

bool codexIsDeepReasoningLevel(std::string_view level);

struct codexBudgetCheck {
  std::chrono::nanoseconds budget{};
  bool expired = false;
};
codexBudgetCheck codexStreamSilenceExpiredForReasoning(codexWatchdogTime since, codexWatchdogTime now,
                                                       bool awaitingRetry, int openItems, std::string_view level);
codexBudgetCheck codexNoWorkExpired(codexWatchdogTime since, codexWatchdogTime now, int openItems,
                                    std::string_view level);

struct codexDeadAir {
  std::chrono::nanoseconds budget{};
  std::chrono::nanoseconds elapsed{};
  std::string kind;  // "silence" or "no_work"
  bool expired = false;
};
// Silence against the last progress first, then no work against the last work.
codexDeadAir codexTurnDeadAirExpired(codexWatchdogTime lastProgress, codexWatchdogTime lastWork,
                                     codexWatchdogTime now, bool awaitingRetry, int openItems,
                                     std::string_view level);

// What the tick reads of the turn.
struct codexWatchdogState {
  codexWatchdogTime lastEvent{}, lastProgress{}, lastWork{}, lastParentActivity{};
  codexWatchdogTime dispatchWaitStart{}, rejectedTerminalAt{}, lastReconcileStart{};
  bool reconcilePending = false;
  bool hasInitialTurn = false;
  bool parentCompleted = false;
  bool awaitingStreamRetry = false;
  bool hasCachedTerminal = false;
  bool hasDispatchWatch = false;  // only turns through the turn proxy
  bool dispatched = false;
  bool active = false;  // first output, child threads or open tool items
  int openItems = 0;
  std::string reasoningLevel;
};

struct codexWatchdogDecision {
  bool startReconcile = false;
  bool preDispatchStalled = false;  // fence the engine; nothing after it this tick
  std::chrono::nanoseconds dispatchWait{};
  codexDeadAir deadAir;  // expired: end the turn
  bool deadAirHeldForReconcile = false;
  bool replayTerminal = false;
};

// One tick at now. Budgets, spacing and grace are scaled by the turn budget factor.
codexWatchdogDecision codexWatchdogTick(const codexWatchdogState& st, codexWatchdogTime now);
// The loop's tick period (5 s, scaled).
std::chrono::nanoseconds codexWatchdogTickPeriod();

}  // namespace kavrino::codex
