/*
 * Checks a session's activity accounting and the Codex flags it keeps between turns. The activity
 * tests run on a manual clock: they move it, or pass a later time to the idle check, so verdicts
 * come out exact without sleeping. The thread tests store a Codex thread id and its billing mode,
 * then ask whether a request in one mode may reuse that thread. Tests that read or write session
 * fields directly hold the session's mu while they do.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "session/session.h"

namespace kavrino::session {
namespace session_state_test {

using std::chrono::minutes;
using std::chrono::seconds;

class ActivityTest : public ::testing::Test {
 protected:
  // The clock is process-wide and the fixture owns this one, so TearDown must uninstall it before
  // the fixture is destroyed, or later code would read a dead object.
  void SetUp() override { base::setClockForTesting(&clock_); }
  void TearDown() override { base::setClockForTesting(nullptr); }
  base::ManualClock clock_;
};

// The count runs 0 (finish ignored), 1, 2, 1, then 0, 0 (second finish ignored), 1.
TEST_F(ActivityTest, RequestCountNeverGoesBelowZero) {
  auto s = NewClaudeSession("count-chat", "/p");
  s->MarkRequestFinished();
  EXPECT_FALSE(s->IsProcessingRequest());
  s->MarkRequestStarted();
  s->MarkRequestStarted();
  s->MarkRequestFinished();
  EXPECT_TRUE(s->IsProcessingRequest());
  s->MarkRequestFinished();
  s->MarkRequestFinished();
  EXPECT_FALSE(s->IsProcessingRequest());
  s->MarkRequestStarted();
  EXPECT_TRUE(s->IsProcessingRequest());  // one finish too many did not eat this start
}

// Each case stamps activity at the manual clock's current time and asks for a verdict idleFor
// later, so the expected idle time is exactly idleFor.
TEST_F(ActivityTest, IdleVerdicts) {
  const auto limit = minutes(15);
  struct Case {
    std::string name;
    std::chrono::nanoseconds idleFor;
    std::chrono::nanoseconds limit;
    bool requestRunning;
    bool neverActive;
    bool evict;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", limit, limit, false, false, true},
      {"one second short", limit - seconds(1), limit, false, false, false},
      {"long idle", std::chrono::hours(5), limit, false, false, true},
      {"request running", std::chrono::hours(5), limit, true, false, false},
      {"never active", std::chrono::hours(5), limit, false, true, false},
      {"no limit", std::chrono::hours(5), std::chrono::nanoseconds(0), false, false, false},
      {"negative limit", std::chrono::hours(5), -limit, false, false, false},
  };
  for (const auto& c : cases) {
    auto s = NewClaudeSession("idle-chat", "/p");
    s->MarkActive();
    if (c.requestRunning) s->MarkRequestStarted();
    // NewClaudeSession and MarkActive both leave a real time in lastActivity, so the never-active
    // state has to be written by hand. The lock ends with this block because ShouldEvictIdle takes
    // mu itself.
    if (c.neverActive) {
      std::lock_guard lock(s->mu);
      s->lastActivity = SteadyTime{};
    }
    IdleCheck check = s->ShouldEvictIdle(clock_.steadyNow() + c.idleFor, c.limit);
    EXPECT_EQ(check.evict, c.evict) << c.name;
    if (c.evict) {
      EXPECT_EQ(check.idle, c.idleFor) << c.name;
    } else if (c.requestRunning || c.neverActive || c.limit <= std::chrono::nanoseconds(0)) {
      EXPECT_EQ(check.idle, std::chrono::nanoseconds(0)) << c.name;
    }
  }
}

// With creation at minute 0, the start falls at 20 and the finish at 40. The checks at 54 and 55
// see 14 and 15 idle minutes against a limit of 15. Counted from the start instead, the first
// check would see 34 and evict.
TEST_F(ActivityTest, EveryRequestEdgeRefreshesLastActivity) {
  auto s = NewClaudeSession("refresh-chat", "/p");
  clock_.advance(minutes(20));
  s->MarkRequestStarted();
  clock_.advance(minutes(20));
  s->MarkRequestFinished();
  EXPECT_FALSE(s->ShouldEvictIdle(clock_.steadyNow() + minutes(14), minutes(15)).evict);
  EXPECT_TRUE(s->ShouldEvictIdle(clock_.steadyNow() + minutes(15), minutes(15)).evict);
}

// The stored id is trimmed, so an id of blanks counts as no thread. The mode belongs to the thread
// and goes with it: both mode flags fall back to false, and marking a mode without a thread
// changes nothing.
TEST(CodexThreadTest, BlankThreadIdForgetsTheThreadAndItsMode) {
  auto s = NewClaudeSession("thread-chat", "/p");
  s->SetCodexThreadID("  thread-1 \n");
  s->MarkCodexThreadKavrinoCreditsMode(true);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->codexThreadID, "thread-1");
    EXPECT_TRUE(s->codexThreadModeKnown);
    EXPECT_TRUE(s->codexThreadUseKavrinoCredits);
  }
  s->SetCodexThreadID(" \t ");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->codexThreadID, "");
    EXPECT_FALSE(s->codexThreadModeKnown);
    EXPECT_FALSE(s->codexThreadUseKavrinoCredits);
  }
  s->MarkCodexThreadKavrinoCreditsMode(true);  // no thread: nothing to mark
  std::lock_guard lock(s->mu);
  EXPECT_FALSE(s->codexThreadModeKnown);
}

TEST(CodexThreadTest, ModeResetReasons) {
  std::string rolloutProvider;
  std::vector<std::string> rolloutReads;
  // The stub returns whatever rolloutProvider holds at the time of the call, so each case sets its
  // own answer through the captured reference. It also logs the thread asked for, which the last
  // check uses.
  setReadCodexThreadRolloutProvider([&](const std::string& thread) {
    rolloutReads.push_back(thread);
    return rolloutProvider;
  });
  struct Case {
    std::string name;
    std::string thread;
    std::optional<bool> threadCredits;  // nullopt: mode unknown
    std::string rollout;
    bool credits;
    std::string want;
  };
  // An empty reason means the thread may be reused. In the last case the rollout says "kavrino"
  // but the thread is known to be an own-key one: the known mode decides and the rollout is not
  // read.
  const std::vector<Case> cases = {
      {"no thread", "", true, "kavrino", false, ""},
      {"restored credits thread, own-key request", "t1", std::nullopt, "kavrino", false,
       "own-key request cannot reuse a restored Codex thread created on Kavrino Credits (rollout "
       "model_provider=kavrino)"},
      {"restored other-provider thread, own-key request", "t1", std::nullopt, "openai", false, ""},
      {"unknown mode, credits request", "t1", std::nullopt, "kavrino", true,
       "managed Credits request cannot reuse a restored Codex thread whose kavrino_harness mode is unknown"},
      {"own-key thread, credits request", "t1", false, "", true,
       "managed Credits request cannot reuse a Codex thread that was started without kavrino_harness"},
      {"credits thread, own-key request", "t1", true, "", false,
       "Kavrino Actions request cannot reuse a Codex thread that was started for managed Credits"},
      {"same mode, credits", "t1", true, "", true, ""},
      {"same mode, own key", "t1", false, "kavrino", false, ""},
  };
  for (const auto& c : cases) {
    auto s = NewClaudeSession("mode-chat", "/p");
    s->SetCodexThreadID(c.thread);
    if (c.threadCredits) s->MarkCodexThreadKavrinoCreditsMode(*c.threadCredits);
    rolloutProvider = c.rollout;
    EXPECT_EQ(s->CodexThreadModeResetReason(c.credits), c.want) << c.name;
  }
  // The stub refers to locals of this test, so it must be gone before they are.
  setReadCodexThreadRolloutProvider(nullptr);
  // The rollout is consulted only for an own-key request on a thread of unknown mode.
  EXPECT_EQ(rolloutReads, (std::vector<std::string>{"t1", "t1"}));
}

// Consuming returns the mark and clears it in one call, so the second call after a single set
// gives false.
TEST(CodexTurnFlagsTest, ImmediateStopMarkIsConsumedOnce) {
  auto s = NewClaudeSession("stop-mark-chat", "/p");
  EXPECT_FALSE(s->ConsumeCodexImmediateStopSent());
  s->SetCodexImmediateStopSent(true);
  EXPECT_TRUE(s->ConsumeCodexImmediateStopSent());
  EXPECT_FALSE(s->ConsumeCodexImmediateStopSent());
}

}  // namespace
}  // namespace kavrino::session
