/*
 * Chooses the next step after a failed prompt attempt from the error's class and a few facts
 * passed in. The functions keep no state, so the caller must track which retries are used up.
 */
#include "codex/prompt_recovery.h"

#include "codex/context.h"
#include "codex/error_texts.h"
#include "codex/pre_dispatch.h"

namespace kavrino::codex {

bool codexRouteRetryDue(const CodexAttemptFailure& f, int retriesLeft) {
  return retriesLeft > 0 && !f.stopped && isCodexKavrinoRouteUnavailableError(&f.err) && !f.emittedOutput;
}

CodexPreDispatchRecovery codexPreDispatchRecoveryFor(const CodexAttemptFailure& f, bool recoveredAlready) {
  auto stuck = codexPreDispatchStuckOf(f.err);
  if (!stuck || recoveredAlready || f.stopped || !codexPreDispatchRetryAllowed(f.err, f.emittedOutput))
    return CodexPreDispatchRecovery::none;
  // Tested before restartUsed: the engine was already restarted, so a resend needs no further
  // restart.
  if (stuck->resend) return CodexPreDispatchRecovery::resend;
  if (!stuck->restartUsed) return CodexPreDispatchRecovery::restart;
  return CodexPreDispatchRecovery::none;
}

bool codexTransparentRetryDue(const CodexAttemptFailure& f, bool usedAlready) {
  return !usedAlready && !f.stopped && isCodexStreamDisconnectError(&f.err) && !f.emittedOutput;
}

CodexThreadRecovery codexThreadRecoveryFor(const CodexAttemptFailure& f, const CodexThreadFacts& t) {
  if (!f.stopped && shouldContinueCodexAfterStreamDisconnect(&f.err, f.emittedOutput, t.threadNow))
    return CodexThreadRecovery::continueOnThread;
  // Unlike the continuation above, this ignores the stop flag and any shown output. A strict
  // rewind is refused only where a rebuild would otherwise follow.
  if (!t.threadAtStart.empty() && t.reconstructable && classifyCodexResumeFailure(&f.err) == "definitive")
    return t.strictRewind ? CodexThreadRecovery::refuseStrictRewind : CodexThreadRecovery::rebuildContext;
  return CodexThreadRecovery::none;
}

}  // namespace kavrino::codex
