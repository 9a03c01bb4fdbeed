/*
 * Builds the requests that continue a finished turn by itself and runs them as one more prompt on
 * the same session. The playtest request is the final-summary request with another prompt, so both
 * share its options.
 */
#include "codex/post_turn.h"

#include "base/log.h"
#include "codex/models.h"

namespace kavrino::codex {

const char* const kCodexFinalSummaryPrompt =
    "Internal runtime note: your previous turn completed after tool work without a final answer to the user. Do not "
    "call any tools, do not repeat work and do not change anything further. Answer the user directly now with a "
    "concise final summary of what was completed and the important result.";

codexContinuationRequest buildCodexFinalSummaryContinuationRequest(const codexTurnOptions& current, bool credits) {
  codexContinuationRequest req;
  req.prompt = kCodexFinalSummaryPrompt;
  // This copy must come before the two flags are cleared, since it would overwrite them; the
  // caller's options stay as they were.
  req.options = current;
  req.options.firstAttempt = false;
  req.options.allowContinuations = false;
  req.credits = credits;
  return req;
}

codexContinuationRequest buildCodexPlaytestParentContinuationRequest(const codexTurnOptions& current, bool credits,
                                                                     const std::string& result) {
  codexContinuationRequest req = buildCodexFinalSummaryContinuationRequest(current, credits);
  // Replaces the summary instruction set by the call above; the options and the credits choice
  // remain.
  req.prompt = buildCodexPlaytestParentContinuationPrompt(result);
  return req;
}

base::Status runCodexContinuation(session::ClaudeSession& s, const codexContinuationRequest& req) {
  return runCodexPromptOnce(s, req.prompt, "", {}, req.credits, req.options);
}

}  // namespace kavrino::codex
