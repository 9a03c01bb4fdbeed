/*
 * Saves a turn's script edits and decides whether the model gets another prompt. Both functions
 * return a prompt for a continuation, or nullopt when the turn can end. The save step flushes the
 * commits first and then picks between user notices and a conflict prompt; the other function
 * compares the answer's claim of missing tools with the actual connection. Both pass on the
 * post-turn deadline so that waiting stays bounded.
 */
#include "codex/turn_end_save_step.h"

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "codex/supervision/loop_guard_event.h"
#include "codex/supervision/unavailability_reminders.h"
#include "sourcecontrol/turn_end_notices.h"

namespace kavrino::codex {

namespace sc = sourcecontrol;

std::optional<std::string> runCodexTurnEndSaveStep(session::ClaudeSession& s, supervision::PostTurnDeadline deadline,
                                                   const session::StreamCallback& emit, bool allowFollowUp) {
  auto [result, finished] = supervision::flushScriptCommits(s, deadline, emit);
  if (!finished) {
    KLOG("[CODEX][AUTOCOMMIT] turn-end save still running after the post-turn deadline; finishing the turn and saving "
         "in the background");
  }
  if (!result.Saved.empty()) sc::emitCodexNotice(emit, sc::buildCodexSavedScriptsNotice(result.Saved));
  // The saved notice above goes out even for a stopped turn. After a kill only the stopped-turn
  // notices follow, and no prompt is returned, so the model is not started again.
  if (s.isKilled()) {
    sc::emitCodexStoppedTurnSaveNotices(emit, result);
    return std::nullopt;
  }
  if (result.NotChecked) sc::emitCodexNotCheckedNotice(emit);
  if (result.Failures.empty()) {
    // No failure is known, but the scan did not cover everything, so the user is told with an
    // empty failure list.
    if (result.ScanIncomplete) sc::emitCodexNotice(emit, sc::buildCodexUnsavedScriptsNoticeWithScan({}, true));
    return std::nullopt;
  }
  std::map<std::string, std::string> edited = result.EditedByPath.value_or(std::map<std::string, std::string>{});
  // allowFollowUp is tested first, so a turn that may not continue never reaches the question and
  // falls through to the unsaved notice.
  if (allowFollowUp && sc::codexAutoCommitShouldAskModel(base::trimSpaceCopy(s.sessionID), result.Failures, edited)) {
    return sc::buildCodexAutoCommitFailureContinuationPrompt(result.Failures);
  }
  sc::emitCodexNotice(emit, sc::buildCodexUnsavedScriptsNoticeWithScan(result.Failures, result.ScanIncomplete));
  return std::nullopt;
}

std::optional<std::string> codexFalseUnavailabilityContinuation(session::ClaudeSession& s, const std::string& lastText,
                                                                const std::string& model,
                                                                supervision::PostTurnDeadline deadline) {
  std::string chatID = base::trimSpaceCopy(s.sessionID);
  std::string apiKey;
  {
    // The key is copied under the lock and the lock released at once, so the socket checks below
    // don't hold up other users of the session.
    std::lock_guard lock(s.mu);
    apiKey = s.apiKey;
  }
  const bool luna = supervision::codexIsLunaModel(model);
  if (supervision::codexClaimsSourceControlUnavailable(lastText, luna)) {
    auto [changes, known] = supervision::pendingScriptChanges(s, deadline);
    // The reminder names one script, so it needs exactly one pending change; with none or two,
    // control goes on to the Luna check. The socket is asked last, after the local conditions.
    if (known && changes.size() == 1 && !supervision::codexCommitReminderAlreadyIssued(chatID, changes[0].ScriptPath) &&
        supervision::editSocketLive(apiKey, deadline)) {
      const std::string& path = changes[0].ScriptPath;
      KLOG("[CODEX][AUTOCOMMIT] false-unavailability claim with pending edit path={}; forcing commit-tool reminder "
           "continuation",
           base::goQuote(path));
      // Marked before the prompt is returned, so the same claim about this script does not force
      // another continuation in this chat.
      supervision::codexMarkCommitReminderIssued(chatID, path);
      return supervision::buildCodexCommitToolReminderContinuationPrompt(path);
    }
  }
  // The order matters: the nudge is taken only for a Luna model that made the claim, and Studio is
  // probed only if a nudge was still available.
  if (luna && supervision::codexClaimsStudioToolsUnavailable(lastText) &&
      supervision::codexLunaTakeNudge(supervision::codexLunaNudge::unavailable, chatID, s.GetCodexUserTurnStartedAt()) &&
      supervision::codexStudioEditSocketProbe(apiKey)) {
    KLOG("[CODEX][LUNA-NUDGE] false tools-unavailable claim with Studio connected; forcing tools-available "
         "continuation session={}",
         chatID);
    return std::string(supervision::kCodexToolsAvailableCorrection);
  }
  return std::nullopt;
}

}  // namespace kavrino::codex
