/*
 * Runs tables of failed attempts through the recovery decisions and compares each answer. The rows
 * mostly change one condition of a case that would recover, which shows that this condition alone
 * blocks or redirects the recovery. The errors are shared constants, except for the stuck ones,
 * which are built per row with their record.
 */
#include "codex/prompt_recovery.h"

#include <gtest/gtest.h>

#include <memory>

#include "codex/pre_dispatch.h"

namespace kavrino::codex {
namespace prompt_recovery_test {

// These errors are made from text alone, so their class depends on the wording. Changing a text
// can move its rows to another outcome.
const base::Error kRouteBusy("kavrino route: 503 temporarily_unavailable");
const base::Error kDropped("stream disconnected before completion: reset");
const base::Error kThreadGone("failed to resume thread: thread not found");
const base::Error kOther("model refused the request");
// Concerns resuming a thread, as kThreadGone does, but a timeout does not prove that the thread is
// lost, so it must not lead to a rebuild.
const base::Error kTransient("timed out waiting for thread/resume");

TEST(PromptRecovery, BusyRouteAndDroppedStreamRetries) {
  struct Case {
    const char* name;
    const base::Error& err;
    bool stopped, emitted;
    int retriesLeft;
    bool usedTransparent;
    bool route, transparent;
  };
  // Both decisions are checked on each row, so a busy route must not also count as a dropped
  // stream, nor the reverse. The retry count is what remains: 1 still allows a retry and 0 does
  // not. Shown output and a stop each block both kinds.
  const Case cases[] = {
      {"busy route", kRouteBusy, false, false, 3, false, true, false},
      {"last route retry", kRouteBusy, false, false, 1, false, true, false},
      {"route retries spent", kRouteBusy, false, false, 0, false, false, false},
      {"busy route after output", kRouteBusy, false, true, 3, false, false, false},
      {"busy route, stopped", kRouteBusy, true, false, 3, false, false, false},
      {"drop before output", kDropped, false, false, 3, false, false, true},
      {"drop, retry used", kDropped, false, false, 3, true, false, false},
      {"drop after output", kDropped, false, true, 3, false, false, false},
      {"drop, stopped", kDropped, true, false, 3, false, false, false},
      {"other error", kOther, false, false, 3, false, false, false},
  };
  for (const auto& c : cases) {
    CodexAttemptFailure f{.err = c.err, .stopped = c.stopped, .emittedOutput = c.emitted};
    EXPECT_EQ(codexRouteRetryDue(f, c.retriesLeft), c.route) << c.name;
    EXPECT_EQ(codexTransparentRetryDue(f, c.usedTransparent), c.transparent) << c.name;
  }
}

TEST(PromptRecovery, StuckBeforeDispatch) {
  using R = CodexPreDispatchRecovery;
  struct Case {
    const char* name;
    bool stuck, resend, restartUsed;
    bool recoveredAlready, stopped, emitted;
    R want;
  };
  // The first two rows differ only in resend, which turns a restart into a plain resend. The third
  // shows that a used restart does not block a resend, while the fourth shows that it does block
  // another restart. An earlier recovery blocks even a resend.
  const Case cases[] = {
      {"stuck", true, false, false, false, false, false, R::restart},
      {"stuck, engine restarted during turn/start", true, true, false, false, false, false, R::resend},
      {"resend even when the guard's restart is used", true, true, true, false, false, false, R::resend},
      {"guard's restart used", true, false, true, false, false, false, R::none},
      {"recovered once already", true, true, false, true, false, false, R::none},
      {"stopped", true, false, false, false, true, false, R::none},
      {"output shown", true, false, false, false, false, true, R::none},
      {"not stuck", false, false, false, false, false, false, R::none},
  };
  for (const auto& c : cases) {
    // The attempt below holds err by reference, so the error needs a variable that lives through
    // the check. It begins as kOther, which carries no stuck record and so serves the last row.
    base::Error err = kOther;
    if (c.stuck) {
      // accepted stays false, so the record counts as stuck in set-up and shown output is enough
      // to rule out recovery.
      auto stuck = std::make_shared<codexPreDispatchStuck>();
      stuck->stage = codexPreDispatchStagePhrase("thread");
      stuck->resend = c.resend;
      stuck->restartUsed = c.restartUsed;
      err = codexPreDispatchStuckError(stuck);
    }
    CodexAttemptFailure f{.err = err, .stopped = c.stopped, .emittedOutput = c.emitted};
    EXPECT_EQ(codexPreDispatchRecoveryFor(f, c.recoveredAlready), c.want) << c.name;
  }
}

TEST(PromptRecovery, ContinueOrRebuildTheThread) {
  using R = CodexThreadRecovery;
  struct Case {
    const char* name;
    const base::Error& err;
    bool stopped, emitted;
    CodexThreadFacts facts;
    R want;
  };
  // The base case: a resumed thread whose conversation can be rebuilt. Each variant below changes
  // a single field of it.
  const CodexThreadFacts resumed{.threadNow = "t1", .threadAtStart = "t1", .reconstructable = true};
  CodexThreadFacts strict = resumed;
  strict.strictRewind = true;
  CodexThreadFacts noThreadNow = resumed;
  // A blank rather than an empty id, to show that white space does not count as a thread to
  // continue on.
  noThreadNow.threadNow = " ";
  CodexThreadFacts freshThread = resumed;
  freshThread.threadAtStart = "";
  CodexThreadFacts notReconstructable = resumed;
  notReconstructable.reconstructable = false;
  // A drop continues on the thread only after output; before output it gives none here, as that
  // case belongs to the transparent retry. A stop prevents the continuation but not the rebuild. A
  // lost thread leads to a rebuild only if the attempt began on a thread and the conversation can
  // be rebuilt, and a strict rewind turns that rebuild into a refusal.
  const Case cases[] = {
      {"drop after output continues", kDropped, false, true, resumed, R::continueOnThread},
      {"drop after output, stopped", kDropped, true, true, resumed, R::none},
      {"drop after output, no thread", kDropped, false, true, noThreadNow, R::none},
      {"drop before output", kDropped, false, false, resumed, R::none},
      {"thread gone rebuilds", kThreadGone, false, false, resumed, R::rebuildContext},
      {"thread gone after output rebuilds too", kThreadGone, false, true, resumed, R::rebuildContext},
      {"thread gone while stopped rebuilds", kThreadGone, true, false, resumed, R::rebuildContext},
      {"thread gone in a strict rewind", kThreadGone, false, false, strict, R::refuseStrictRewind},
      {"began without a thread", kThreadGone, false, false, freshThread, R::none},
      {"nothing to rebuild from", kThreadGone, false, false, notReconstructable, R::none},
      {"transient resume failure", kTransient, false, false, resumed, R::none},
      {"other error", kOther, false, true, resumed, R::none},
  };
  for (const auto& c : cases) {
    CodexAttemptFailure f{.err = c.err, .stopped = c.stopped, .emittedOutput = c.emitted};
    EXPECT_EQ(codexThreadRecoveryFor(f, c.facts), c.want) << c.name;
  }
}

}  // namespace prompt_recovery_test
}  // namespace kavrino::codex
