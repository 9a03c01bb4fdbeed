#include "base/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"

namespace kavrino::base {
namespace timer_test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Callbacks run on the timer task, which outlives the test: they only hold shared state.

TEST(Timer, RunsInTimeOrderNotInScheduleOrder) {
  struct State {
    std::mutex mu;
    std::vector<int> order;
    OneShotEvent last;
  };
  auto st = std::make_shared<State>();
  auto now = SteadyClock::now();
  scheduleAt(now + 60ms, [st] {
    std::lock_guard l(st->mu);
    st->order.push_back(3);
    st->last.fire();
  });
  scheduleAt(now + 20ms, [st] { std::lock_guard l(st->mu); st->order.push_back(1); });
  scheduleAt(now + 40ms, [st] { std::lock_guard l(st->mu); st->order.push_back(2); });
  ASSERT_TRUE(st->last.waitFor(10s));
  std::lock_guard l(st->mu);
  EXPECT_EQ(st->order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, PastTimeRunsSoon) {
  auto ran = std::make_shared<OneShotEvent>();
  scheduleAt(SteadyClock::now() - 1h, [ran] { ran->fire(); });
  EXPECT_TRUE(ran->waitFor(10s));
}

TEST(Timer, CancelBeforeAndAfterRun) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  TimerId id = scheduleAt(SteadyClock::now() + 50ms, [ran] { *ran = true; });
  EXPECT_TRUE(cancelTimer(id));
  EXPECT_FALSE(cancelTimer(id));  // already removed

  auto fired = std::make_shared<OneShotEvent>();
  TimerId done = scheduleAt(SteadyClock::now(), [fired] { fired->fire(); });
  ASSERT_TRUE(fired->waitFor(10s));
  EXPECT_FALSE(cancelTimer(done));

  // A timer due after the cancelled one has run, so the cancelled one would have too.
  auto later = std::make_shared<OneShotEvent>();
  scheduleAt(SteadyClock::now() + 80ms, [later] { later->fire(); });
  ASSERT_TRUE(later->waitFor(10s));
  EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace kavrino::base
