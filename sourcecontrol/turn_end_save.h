// Runs of the turn-end save: a claimed save plan is committed, its outcome remembered for
// the next prompt and its in-flight marks released; and the stop report, which within
// 1 s collects a stopped turn's edits once more and reports them unsaved without sending
// anything, unless a turn-end save already took the report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"
#include "sourcecontrol/turn_end_notices.h"
#include "sourcecontrol/turn_end_types.h"

namespace kavrino::sourcecontrol {

inline constexpr std::chrono::nanoseconds kCodexStopSaveScanLimit = std::chrono::seconds(1);

struct codexTurnEndSavePlan {
  bool claimed = false;
  std::vector<codexUncommittedScriptChange> changes;
  bool incomplete = false;
  int64_t messageIndex = 0;
  session::codexInFlightRelease release;  // the marks go when the plan goes
};

// Claims the turn's report for a save (false when a stop claimed it or the generation is
// old) and marks the sendable changes in flight.
codexTurnEndSavePlan claimCodexTurnEndSavePlan(session::ClaudeSession& s, uint64_t generation, int64_t messageIndex,
                                               std::vector<codexUncommittedScriptChange> changes, bool incomplete);
// The changes without those a running save is sending with exactly that text.
std::vector<codexUncommittedScriptChange> withoutCodexTurnEndSaveInFlight(
    session::ClaudeSession& s, std::vector<codexUncommittedScriptChange> changes);

codexAutoCommitResult runCodexTurnEndSavePlan(session::ClaudeSession& s, uint64_t generation,
                                              codexTurnEndSavePlan plan);
// The stop report's notice, if any.
std::optional<codexUnsavedScriptsNotice> codexStopSaveNotice(session::ClaudeSession& s);
codexAutoCommitResult codexStopSaveScan(session::ClaudeSession& s, const std::string& chatID);
// Bounds the scan in tests; kCodexStopSaveScanLimit unless set.
void setCodexStopSaveScanLimitForTesting(std::chrono::nanoseconds limit);

}  // namespace kavrino::sourcecontrol
