/*
 * Checks the checkpoint's thresholds, lookups, steers and reports at their exact limits. The
 * fixture replaces the global clock and the global credits lookup, and hands out scripted replies
 * in order, one for each lookup. Tests add requests and credits, then call either the fixture's
 * evaluate(), which also waits for a started lookup to end, or cp_->evaluate() when they need the
 * snapshot or want a lookup left running.
 */
#include "codex/supervision/spend_checkpoint.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/clock.h"
#include "base/sync.h"

namespace kavrino::codex::supervision {
namespace spend_checkpoint_test {

using namespace std::chrono_literals;
using Decision = codexSpendDecision;

// A checkpoint on a manual clock with a scripted credits lookup.
class SpendCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setClockForTesting(&clock_);
    saved_ = codexSpendCreditsLookup;
    codexSpendCreditsLookup = [this](const std::string& key, const std::string& turn) -> std::optional<double> {
      EXPECT_EQ(key, "key");
      EXPECT_EQ(turn, "chat:1");
      // Runs on the lookup's own task, so the queue is guarded by mu_. The reply is called after
      // unlocking, because a script may block while the test still uses the fixture.
      std::function<std::optional<double>()> next;
      {
        std::lock_guard lock(mu_);
        ++lookups_;
        if (!totals_.empty()) {
          next = totals_.front();
          totals_.pop_front();
        }
      }
      // With no script left, the lookup finds nothing, which the checkpoint counts as a failure.
      return next ? next() : std::nullopt;
    };
    cp_ = make("enforce");
  }
  void TearDown() override {
    // The order matters: finish() bars new lookups and the wait lets a running one end. Only then
    // can the global lookup, which captures this fixture, and the clock be put back.
    cp_->finish();
    cp_->waitForLookupsForTesting();
    codexSpendCreditsLookup = saved_;
    base::setClockForTesting(nullptr);
  }
  std::shared_ptr<codexSpendCheckpoint> make(std::string mode) {
    // The padded ids check the trimming, since the scripted lookup expects "key" and "chat:1"
    // without blanks.
    auto cp = std::make_shared<codexSpendCheckpoint>(" chat ", " key ", " chat:1 ", "m", "p", mode);
    cp->modeFn = [mode] { return mode; };
    cp->setParentThread("parent");
    return cp;
  }
  void requests(int n, const std::string& thread = "parent") {
    for (int i = 0; i < n; ++i) cp_->noteRequest(thread);
  }
  Decision evaluate() {
    // The wait comes after the decision, so a lookup started here can affect the next evaluation
    // at the earliest.
    auto ev = cp_->evaluate();
    cp_->waitForLookupsForTesting();
    return ev.decision;
  }
  void script(std::function<std::optional<double>()> f) {
    std::lock_guard lock(mu_);
    totals_.push_back(std::move(f));
  }
  int lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  base::ManualClock clock_;
  std::shared_ptr<codexSpendCheckpoint> cp_;
  std::mutex mu_;
  std::deque<std::function<std::optional<double>()>> totals_;
  int lookups_ = 0;
  decltype(codexSpendCreditsLookup) saved_;
};

TEST_F(SpendCheckpoint, StreamedCreditsBeforeTheFirstChange) {
  cp_->noteCredits(11.9);
  requests(59);
  EXPECT_EQ(evaluate(), Decision::none);
  requests(41);  // as long as credits are streamed, the count alone never fires
  EXPECT_EQ(evaluate(), Decision::none);
  EXPECT_EQ(lookups(), 0);
  cp_->noteCredits(0.1);
  auto ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_EQ(ev.snapshot.creditSource, "stream");
  EXPECT_TRUE(ev.snapshot.firedCreditsKnown);
  EXPECT_TRUE(ev.snapshot.firedBeforeFirstChange);
  EXPECT_NEAR(ev.snapshot.firedCredits, 12, 1e-9);
  EXPECT_EQ(evaluate(), Decision::none);  // fires once
}

// The 3 credits from before the change are subtracted, so 11 streamed in all count as exactly 8.
// At 39 requests the count still holds the fire back.
TEST_F(SpendCheckpoint, AfterAChangeFortyRequestsAndEightCredits) {
  cp_->noteCredits(3);
  cp_->noteChange("tool");
  requests(39);
  cp_->noteCredits(8);
  EXPECT_EQ(evaluate(), Decision::none);
  requests(1);
  auto ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_FALSE(ev.snapshot.firedBeforeFirstChange);
  EXPECT_EQ(ev.snapshot.firedRequests, 40);
}

// The blocked reply keeps the lookup in flight, so 40 and 69 requests wait and the 70th fires with
// the credits unknown. The event lives on this stack, so the lookup must end before the test
// returns.
TEST_F(SpendCheckpoint, WaitsForALookupUpToSeventyRequests) {
  base::OneShotEvent release;
  script([&]() -> std::optional<double> {
    release.wait();
    return std::nullopt;
  });
  cp_->noteChange("tool");
  requests(40);
  auto ev = cp_->evaluate();  // starts the lookup at 20+ requests and waits for it
  EXPECT_EQ(ev.decision, Decision::none);
  requests(29);
  EXPECT_EQ(cp_->evaluate().decision, Decision::none);
  requests(1);
  ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_FALSE(ev.snapshot.firedCreditsKnown);
  EXPECT_EQ(ev.snapshot.firedRequests, 70);
  release.fire();
  cp_->waitForLookupsForTesting();
}

TEST_F(SpendCheckpoint, ExhaustedLookupsFireOnSixtyRequests) {
  cp_->noteChange("tool");
  requests(40);
  EXPECT_EQ(evaluate(), Decision::none);  // first failure
  // Both limits are met exactly: 5 seconds since the failure and, with the next line, 10 requests
  // since the last lookup.
  clock_.advance(5s);
  requests(10);
  EXPECT_EQ(evaluate(), Decision::none);  // second failure: lookups are over
  EXPECT_EQ(lookups(), 2);
  requests(9);
  EXPECT_EQ(evaluate(), Decision::none);
  requests(1);
  auto ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_EQ(ev.snapshot.firedRequests, 60);
  EXPECT_EQ(ev.snapshot.lookupFailures, 2);
  EXPECT_EQ(lookups(), 2);
}

TEST_F(SpendCheckpoint, LookedUpTotalsBeforeAndAfterABoundary) {
  // Before any change the looked-up total counts whole.
  script([] { return 5.0; });
  requests(30);
  EXPECT_EQ(evaluate(), Decision::none);
  script([] { return 12.5; });
  // At 60 requests the first sample is 30 requests old and still fresh, so its 5 credits are known
  // and below 12. The reply of 12.5 counts from the next evaluation on.
  requests(30);
  auto ev = cp_->evaluate();
  cp_->waitForLookupsForTesting();
  EXPECT_EQ(ev.decision, Decision::none);  // the second lookup was only started now
  ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_EQ(ev.snapshot.creditSource, "lookup_total");
  EXPECT_NEAR(ev.snapshot.firedCredits, 12.5, 1e-9);
}

TEST_F(SpendCheckpoint, TheBoundaryBaseIsALookupStartedFifteenSecondsAfter) {
  cp_->noteChange("tool");
  script([] { return 4.0; });
  clock_.advance(10s);
  requests(20);
  EXPECT_EQ(evaluate(), Decision::none);  // a lookup 10 s after the boundary
  EXPECT_EQ(cp_->snapshot().creditSource, "missing");
  clock_.advance(5s);
  script([] { return 4.0; });
  // No requests were added since the last lookup, so only the forced start gets past the gap of
  // 10.
  EXPECT_EQ(evaluate(), Decision::none);  // forced at 15 s: becomes the base
  EXPECT_EQ(lookups(), 2);
  script([] { return 12.5; });
  requests(20);
  // The latest sample is still the base here, so the cost is missing. The clock stands still, so
  // the new lookup differs from the base only by its request count, 40 against 20.
  EXPECT_EQ(evaluate(), Decision::none);
  auto ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_EQ(ev.snapshot.creditSource, "lookup_boundary");
  EXPECT_NEAR(ev.snapshot.firedCredits, 8.5, 1e-9);
}

TEST_F(SpendCheckpoint, ChildRequestsAndForeignCompactionsDoNotCount) {
  cp_->noteCredits(20);
  requests(100, "child");
  EXPECT_EQ(evaluate(), Decision::none);
  EXPECT_EQ(cp_->snapshot().allRequests, 100);
  EXPECT_EQ(cp_->snapshot().turnRequests, 0);
  requests(59);
  cp_->noteCompaction("child");
  requests(1);
  // Without this reset, 60 parent requests and 20 credits would fire. The padded name also shows
  // that thread ids are trimmed before they are compared.
  cp_->noteCompaction(" parent ");  // resets the count like a change
  EXPECT_EQ(evaluate(), Decision::none);
  auto snap = cp_->snapshot();
  EXPECT_EQ(snap.compactions, 1);
  EXPECT_EQ(snap.changes, 0);
  EXPECT_EQ(snap.requestsSinceChange, 0);
}

TEST_F(SpendCheckpoint, OpenMutationsHoldEveryDecision) {
  cp_->noteCredits(20);
  cp_->noteMutationStarted(" item-1 ");
  // A blank id is ignored, as it could not be matched to an end.
  cp_->noteMutationStarted("  ");
  clock_.advance(5min);
  requests(60);
  EXPECT_EQ(evaluate(), Decision::none);
  clock_.advance(16min);  // 21 minutes: no longer held
  EXPECT_EQ(evaluate(), Decision::fire);
}

TEST_F(SpendCheckpoint, EnforceSteersThenStopsAfterSevenMoreRequests) {
  cp_->noteCredits(20);
  requests(60);
  ASSERT_EQ(evaluate(), Decision::fire);
  int sends = 0;
  auto [delivered, err] = cp_->deliverSteer([&] {
    ++sends;
    return base::Status{};
  });
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(err);
  ASSERT_TRUE(cp_->takeSteerDelivered());
  EXPECT_FALSE(cp_->takeSteerDelivered());
  EXPECT_TRUE(cp_->pausedTurn());
  // Six more requests are still allowed, because the stop needs more than 6 after the fire.
  requests(6);
  EXPECT_EQ(evaluate(), Decision::none);
  requests(1);
  auto ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::stop);
  EXPECT_TRUE(ev.release.owns_lock());
  // A user steer waits for the stop's release and is then refused without sending.
  std::atomic<bool> steerDone{false};
  base::Status steer;
  std::thread user([&] {
    steer = cp_->admitSteer([&] {
      ++sends;
      return base::Status{};
    });
    steerDone = true;
  });
  // Real time, not the manual clock: it gives the other thread a chance to reach steerMu, which
  // ev.release still holds.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(steerDone);
  ev.release.unlock();
  user.join();
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().text(), "no active turn to steer: the previous turn already finished");
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(evaluate(), Decision::none);  // stops once
}

TEST_F(SpendCheckpoint, AUserSteerAfterFiringCancelsTheStop) {
  cp_->noteCredits(20);
  requests(60);
  ASSERT_EQ(evaluate(), Decision::fire);
  ASSERT_TRUE(cp_->admitSteer([] { return base::Status{}; }));
  // The user's steer already set stopCancelled, so the send is skipped and the stop stays unarmed
  // for the 20 requests that follow.
  EXPECT_FALSE(cp_->deliverSteer([] { return base::Status{}; }).first);  // skipped: the user steered first
  requests(20);
  EXPECT_EQ(evaluate(), Decision::none);
  EXPECT_FALSE(cp_->pausedTurn());
  EXPECT_TRUE(cp_->snapshot().changedAfterFire);
  // A failing steer of the user is returned and changes nothing.
  auto failed = cp_->admitSteer([] { return base::fail("engine gone"); });
  ASSERT_FALSE(failed);
  // Still 1 from the first steer, since admitSteer() records a change only after a successful
  // send.
  EXPECT_EQ(cp_->snapshot().changes, 1);
}

// The checkpoint does not test for "shadow" itself. No stop comes because deliverSteer() is not
// called here, so enforceSteered stays false.
TEST_F(SpendCheckpoint, ShadowModeFiresButNeverStops) {
  cp_ = make("shadow");
  cp_->noteCredits(20);
  requests(60);
  auto ev = cp_->evaluate();
  ASSERT_EQ(ev.decision, Decision::fire);
  EXPECT_EQ(ev.snapshot.mode, "shadow");
  requests(50);
  EXPECT_EQ(evaluate(), Decision::none);
  EXPECT_FALSE(cp_->pausedTurn());
}

TEST_F(SpendCheckpoint, FinishReportsOnce) {
  auto quiet = make("enforce");
  EXPECT_FALSE(quiet->finish());

  script([] { return 1.0; });
  requests(30);
  EXPECT_EQ(evaluate(), Decision::none);
  auto report = cp_->finish();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->first, "lookups");
  EXPECT_EQ(report->second.lookupCalls, 1);
  EXPECT_FALSE(cp_->finish());
  requests(30);
  // The sample taken at 30 requests is just fresh enough at 60, so its 1 credit is known and
  // prevents a fire on the count alone.
  EXPECT_EQ(evaluate(), Decision::none);  // retired: no more lookups
  EXPECT_EQ(lookups(), 1);

  auto fired = make("enforce");
  fired->noteCredits(20);
  for (int i = 0; i < 60; ++i) fired->noteRequest("parent");
  ASSERT_EQ(fired->evaluate().decision, Decision::fire);
  EXPECT_EQ(fired->finish()->first, "outcome");
}

// 20 credits and 100 requests would fire in another mode, so the result depends on the mode alone.
TEST_F(SpendCheckpoint, OffModeRetires) {
  cp_ = make("off");
  cp_->noteCredits(20);
  requests(100);
  EXPECT_EQ(evaluate(), Decision::none);
  EXPECT_EQ(lookups(), 0);
}

}  // namespace spend_checkpoint_test
}  // namespace kavrino::codex::supervision
