/*
 * Two paths compete here for a turn's unsaved script edits, and a claim on the session decides
 * which of them reports. The save path claims the report, marks the edits it may send as in
 * flight, commits them and then drops the marks. The stop path claims the same report, scans once
 * more in detached work under a time limit and turns what is left into a notice. The marks keep a
 * stop scan from reporting text that a running save is still sending, and the session's snapshot
 * flag keeps two scans from reading at once.
 */
#include "sourcecontrol/turn_end_save.h"

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"
#include "sourcecontrol/turn_end_collect.h"
#include "sourcecontrol/turn_end_commit.h"

namespace kavrino::sourcecontrol {

namespace {
// Zero or a negative count means no override, so storing 0 brings the default limit back.
std::atomic<int64_t> gStopScanLimitNs{0};

std::chrono::nanoseconds stopScanLimit() {
  int64_t v = gStopScanLimitNs.load();
  return v > 0 ? std::chrono::nanoseconds(v) : kCodexStopSaveScanLimit;
}

// A blocked change, or one found in a place mirror, gets no mark, so a later stop scan still
// reports it instead of taking it for one being sent.
std::vector<session::codexInFlightEdit> sendableEdits(const std::vector<codexUncommittedScriptChange>& changes) {
  std::vector<session::codexInFlightEdit> out;
  for (const auto& c : changes) {
    if (c.BlockedKind.empty() && !c.FromMirror) out.emplace_back(c.ScriptPath, c.EditedContent);
  }
  return out;
}

// Not the same as a default result: codexStopSaveNotice() answers NotChecked with a fixed text,
// while a default result there means that nothing was left unsaved.
codexAutoCommitResult notChecked() {
  codexAutoCommitResult r;
  r.NotChecked = true;
  return r;
}
}  // namespace

void setCodexStopSaveScanLimitForTesting(std::chrono::nanoseconds limit) { gStopScanLimitNs = limit.count(); }

codexTurnEndSavePlan claimCodexTurnEndSavePlan(session::ClaudeSession& s, uint64_t generation, int64_t messageIndex,
                                               std::vector<codexUncommittedScriptChange> changes, bool incomplete) {
  codexTurnEndSavePlan plan;
  // The claim comes before the marks: when it fails, the plan goes back unclaimed with nothing
  // marked, and runCodexTurnEndSavePlan() does nothing with it.
  if (!s.beginCodexTurnEndFlushForTurn(generation)) return plan;
  plan.claimed = true;
  // Has to come before the move below, which takes the contents of changes.
  plan.release = s.markCodexTurnEndSaveInFlight(sendableEdits(changes));
  plan.changes = std::move(changes);
  plan.incomplete = incomplete;
  plan.messageIndex = messageIndex;
  return plan;
}

std::vector<codexUncommittedScriptChange> withoutCodexTurnEndSaveInFlight(
    session::ClaudeSession& s, std::vector<codexUncommittedScriptChange> changes) {
  std::vector<session::codexInFlightEdit> edits;
  // Built in the order of changes, so that inFlight[i] answers for changes[i]. The text goes along
  // with the path, so a script edited again after the save began is kept.
  for (const auto& c : changes) edits.emplace_back(c.ScriptPath, c.EditedContent);
  std::vector<bool> inFlight = s.codexTurnEndSaveInFlight(edits);
  std::vector<codexUncommittedScriptChange> out;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!inFlight[i]) out.push_back(std::move(changes[i]));
  }
  return out;
}

codexAutoCommitResult runCodexTurnEndSavePlan(session::ClaudeSession& s, uint64_t generation,
                                              codexTurnEndSavePlan plan) {
  if (!plan.claimed) return {};
  codexAutoCommitResult result =
      commitCodexTurnEndChanges(s, generation, plan.messageIndex, plan.changes, plan.incomplete, false);
  codexRememberTurnEndSaveOutcomeForNextTurn(base::trimSpaceCopy(s.sessionID), result.Saved, result.Failures,
                                             result.Removed);
  // Released after the outcome is remembered: until then a scan leaves these edits out, so they do
  // not show up as unsaved while their result is still unrecorded.
  plan.release.release();
  return result;
}

codexAutoCommitResult codexStopSaveScan(session::ClaudeSession& s, const std::string& chatID) {
  // From here this call holds the snapshot flag, and it must be given back once: by the scan when
  // it ends, or below when the scan cannot start.
  if (!s.tryStartCodexTurnEndSnapshot()) {
    KLOG("[CODEX][AUTOCOMMIT] Stop: a turn-end snapshot is still reading files; reporting edits as not checked");
    return notChecked();
  }
  codexScriptStateSnapshot snapshot = captureCodexScriptState(chatID);
  WallTime since = s.codexTurnEditedSince();
  std::chrono::nanoseconds limit = stopScanLimit();
  base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), limit);
  auto results = std::make_shared<base::Channel<codexAutoCommitResult>>(1);
  // The scan can outlive this call, so it shares ownership of the session and of the channel
  // instead of using the caller's references.
  auto self = s.shared_from_this();
  // A late scan goes on with an ended context: it stops walking at once, sends nothing
  // and only clears the snapshot flag.
  auto scan = base::startDetached("the stop scan", [self, ctx, chatID, snapshot = std::move(snapshot), since, results] {
    auto [changes, incomplete] = collectCodexTurnEndChangesContext(ctx, chatID, snapshot, since);
    changes = withoutCodexTurnEndSaveInFlight(*self, std::move(changes));
    // The last argument is true here and false in runCodexTurnEndSavePlan(): this run reports the
    // edits and sends none.
    codexAutoCommitResult r = commitCodexTurnEndChanges(*self, self->codexTurnGeneration(), self->GetMessageIndex(),
                                                        changes, incomplete, true);
    // Cleared before the result is sent, so that a caller who has the result can start another
    // snapshot at once.
    self->finishCodexTurnEndSnapshot();
    results->trySend(std::move(r));
  });
  if (!scan) {
    KLOG("[CODEX][AUTOCOMMIT] Stop: {}; reporting this turn's script edits as not checked", scan.error().text());
    s.finishCodexTurnEndSnapshot();
    return notChecked();
  }
  std::optional<codexAutoCommitResult> r = results->receive(ctx);
  // A result that comes only as the limit passes counts as late.
  bool inTime = r && !ctx->done();
  ctx->cancel();
  if (inTime) return std::move(*r);
  KLOG("[CODEX][AUTOCOMMIT] Stop: reading this turn's script edits took over {}; reporting them as not checked",
       base::goDuration(limit));
  return notChecked();
}

std::optional<codexUnsavedScriptsNotice> codexStopSaveNotice(session::ClaudeSession& s) {
  std::string chatID = base::trimSpaceCopy(s.sessionID);
  // The blank id is tested first, so that it does not use up the report's claim.
  if (chatID.empty() || !s.claimCodexStopSaveReport()) return std::nullopt;
  codexAutoCommitResult result = codexStopSaveScan(s, chatID);
  if (result.NotChecked) return codexUnsavedScriptsNotice{"unsaved", kCodexNotCheckedNoticeText, {}};
  // Saved and removed scripts are passed as empty because a stop sends nothing. A scan that was
  // not checked has returned above and leaves the remembered outcome as it was.
  codexRememberTurnEndSaveOutcomeForNextTurn(chatID, {}, result.Failures, {});
  // An incomplete scan gives a notice even without failures, since edits may lie in the part that
  // was not read.
  if (result.Failures.empty() && !result.ScanIncomplete) return std::nullopt;
  return buildCodexUnsavedScriptsNoticeWithScan(result.Failures, result.ScanIncomplete);
}

}  // namespace kavrino::sourcecontrol
