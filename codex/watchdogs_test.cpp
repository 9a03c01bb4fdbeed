/*
 * Checks the watchdog decisions at the edges of their budgets, mostly one step before the limit
 * and then exactly on it. Each tick test fills a state from fresh(), with its main clocks at t0(),
 * and passes a later time as now instead of waiting. The expected seconds hold only while
 * codexBudget leaves budgets unscaled.
 */
#include "codex/watchdogs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "codex/supervision/open_tools.h"

namespace kavrino::codex {
namespace watchdogs_test {

using namespace std::chrono_literals;

class CodexWatchdogTest : public ::testing::Test {
 protected:
  codexWatchdogState fresh() {
    codexWatchdogState st;
    // t0() must differ from a default time point, because the watchdogs read that as an unset
    // clock and would never expire.
    st.lastEvent = st.lastProgress = st.lastWork = st.lastParentActivity = t0();
    st.hasInitialTurn = true;
    return st;
  }
  codexWatchdogTime t0() const { return clock_.steadyNow(); }
  base::ManualClock clock_;
};

TEST_F(CodexWatchdogTest, AnOpenCommandWidensSilenceToTwentyMinutes) {
  // A command starts, its response's token usage arrives, then nothing for a long time.
  supervision::codexOpenToolTracker tools;
  tools.started("th", "c1", base::Json{{"type", "commandExecution"}});
  tools.observe("thread/tokenUsage/updated", "th", base::Json::object());
  auto st = fresh();
  // A reconcile pending since long ago: no new one starts and its grace is over.
  st.reconcilePending = true;
  st.lastReconcileStart = t0();
  // The command must still count as open after the usage notification, or the 1200s budget below
  // would not apply.
  st.openItems = tools.open();
  auto d = codexWatchdogTick(st, t0() + 19min);
  EXPECT_FALSE(d.deadAir.expired);
  d = codexWatchdogTick(st, t0() + 20min);
  EXPECT_TRUE(d.deadAir.expired);
  // No-work reaches its own 1200s at the same instant; silence is reported because it is checked
  // first.
  EXPECT_EQ(d.deadAir.kind, "silence");
  EXPECT_EQ(d.deadAir.budget, 1200s);

  // A file change stops counting once its response's usage arrives: the plain budgets hold.
  supervision::codexOpenToolTracker files;
  files.started("th", "f1", base::Json{{"type", "fileChange"}});
  EXPECT_EQ(files.open(), 1);
  files.observe("thread/tokenUsage/updated", "th", base::Json::object());
  st.openItems = files.open();
  // 12 minutes is exactly the plain 720s silence budget, while no-work would still have 60s left.
  d = codexWatchdogTick(st, t0() + 12min);
  EXPECT_TRUE(d.deadAir.expired);
  EXPECT_EQ(d.deadAir.budget, 720s);
}

TEST_F(CodexWatchdogTest, BudgetsByReasoningAndRetry) {
  struct Case {
    const char* level;
    bool retry;
    std::chrono::seconds silence, noWork;
  };
  // The padded and mixed-case levels check the trimming and lowercasing, and "high" must not count
  // as deep. With "xhigh" a retry shortens silence to 660s but leaves no-work at 840s, since that
  // check takes no retry flag.
  for (const Case& c : std::vector<Case>{{"XHigh ", false, 780s, 840s},
                                         {" max", false, 780s, 840s},
                                         {"high", false, 720s, 780s},
                                         {"xhigh", true, 660s, 840s},
                                         {"", true, 660s, 780s}}) {
    // Both times are equal, so nothing expires and only the chosen budget is compared.
    EXPECT_EQ(codexStreamSilenceExpiredForReasoning(t0(), t0(), c.retry, 0, c.level).budget, c.silence) << c.level;
    EXPECT_EQ(codexNoWorkExpired(t0(), t0(), 0, c.level).budget, c.noWork) << c.level;
  }
  // Progress without work: no-work expires while silence has not.
  auto d = codexTurnDeadAirExpired(t0() + 100s, t0(), t0() + 840s, false, 0, "XHigh ");
  EXPECT_TRUE(d.expired);
  EXPECT_EQ(d.kind, "no_work");
  EXPECT_EQ(d.elapsed, 840s);
  // Unset clocks must not expire, even an hour on.
  EXPECT_FALSE(codexTurnDeadAirExpired({}, {}, t0() + 1h, false, 0, "").expired);
}

TEST_F(CodexWatchdogTest, ARecentReconcileHoldsDeadAir) {
  auto st = fresh();
  // With a reconcile already pending the tick starts no new one, so only the age of this one can
  // hold the expiry.
  st.reconcilePending = true;
  st.lastReconcileStart = t0() + 720s - 10s;
  auto d = codexWatchdogTick(st, t0() + 720s);
  EXPECT_FALSE(d.deadAir.expired);
  EXPECT_TRUE(d.deadAirHeldForReconcile);
  // The grace is strict: 10s old still holds, 15s old no longer does.
  st.lastReconcileStart = t0() + 720s - 15s;
  d = codexWatchdogTick(st, t0() + 720s);
  EXPECT_TRUE(d.deadAir.expired);
}

TEST_F(CodexWatchdogTest, ReconcileNeedsQuietParentAndSpacing) {
  auto st = fresh();
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 29s).startReconcile);
  EXPECT_TRUE(codexWatchdogTick(st, t0() + 30s).startReconcile);
  // Spacing now decides: 89s is 59s after this start and 90s is the full 60s, though the parent
  // has been quiet long enough both times.
  st.lastReconcileStart = t0() + 30s;
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 89s).startReconcile);
  EXPECT_TRUE(codexWatchdogTick(st, t0() + 90s).startReconcile);
  st.reconcilePending = true;
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 200s).startReconcile);
  st.reconcilePending = false;
  st.hasInitialTurn = false;
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 200s).startReconcile);
}

TEST_F(CodexWatchdogTest, CachedTerminalReplaysFiveSecondsAfterTheLastEvent) {
  auto st = fresh();
  st.hasCachedTerminal = true;
  st.rejectedTerminalAt = t0() + 1s;
  st.lastEvent = t0() + 2s;  // a non-advancing notification keeps the event clock fresh
  // The later clock is the event at 2s, so 6s gives a wait of 4s and 7s gives the required 5s.
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 6s).replayTerminal);
  EXPECT_TRUE(codexWatchdogTick(st, t0() + 7s).replayTerminal);
}

TEST_F(CodexWatchdogTest, PreDispatchOnlyWithAWatch) {
  auto st = fresh();
  st.dispatchWaitStart = t0();
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 91s).preDispatchStalled);  // own-key turn
  st.hasDispatchWatch = true;
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 89s).preDispatchStalled);
  auto d = codexWatchdogTick(st, t0() + 90s);
  EXPECT_TRUE(d.preDispatchStalled);
  EXPECT_EQ(d.dispatchWait, 90s);
  // Activity rules out the stall even at 300s, far past the 90s limit.
  st.active = true;
  EXPECT_FALSE(codexWatchdogTick(st, t0() + 300s).preDispatchStalled);
}

}  // namespace watchdogs_test
}  // namespace kavrino::codex
