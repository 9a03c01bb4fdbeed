#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"

namespace kavrino::base {
namespace timer_test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Callbacks run on the timer task, which outlives the test: they only hold shared state.

// Keeps the timer task inside a callback until destroyed, so that what the test schedules
// meanwhile cannot run early however late a loaded machine runs the test's own thread.
class HeldTimerTask {
 public:
  HeldTimerTask() {
    auto held = std::make_shared<OneShotEvent>();
    scheduleAt(SteadyClock::now(), [held, release = release_] {
      held->fire();
      release->wait();
    });
    EXPECT_TRUE(held->waitFor(10s));
  }
  ~HeldTimerTask() { release(); }
  void release() { release_->fire(); }

 private:
  std::shared_ptr<OneShotEvent> release_ = std::make_shared<OneShotEvent>();
};

TEST(Timer, RunsInTimeOrderNotInScheduleOrder) {
  struct State {
    std::mutex mu;
    std::vector<int> order;
    OneShotEvent last;
  };
  auto st = std::make_shared<State>();
  HeldTimerTask held;
  auto now = SteadyClock::now();
  scheduleAt(now + 60ms, [st] {
    std::lock_guard l(st->mu);
    st->order.push_back(3);
    st->last.fire();
  });
  scheduleAt(now + 20ms, [st] { std::lock_guard l(st->mu); st->order.push_back(1); });
  scheduleAt(now + 40ms, [st] { std::lock_guard l(st->mu); st->order.push_back(2); });
  held.release();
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
  const auto due = SteadyClock::now() + 50ms;
  {
    HeldTimerTask held;
    TimerId id = scheduleAt(due, [ran] { *ran = true; });
    EXPECT_TRUE(cancelTimer(id));
    EXPECT_FALSE(cancelTimer(id));  // already removed
  }

  auto fired = std::make_shared<OneShotEvent>();
  TimerId done = scheduleAt(SteadyClock::now(), [fired] { fired->fire(); });
  ASSERT_TRUE(fired->waitFor(10s));
  EXPECT_FALSE(cancelTimer(done));

  // A timer due after the cancelled one has run, so the cancelled one would have too.
  auto later = std::make_shared<OneShotEvent>();
  scheduleAt(due + 30ms, [later] { later->fire(); });
  ASSERT_TRUE(later->waitFor(10s));
  EXPECT_FALSE(*ran);
}

// Work handed to the timer task runs on a thread of its own, counts as running until it
// and what it holds are gone, and a refused start reports back instead of vanishing.
TEST(Timer, StartsDetachedWorkForItsCaller) {
  auto timerRunning = std::make_shared<OneShotEvent>();
  scheduleAt(SteadyClock::now(), [timerRunning] { timerRunning->fire(); });
  ASSERT_TRUE(timerRunning->waitFor(10s));  // the refusal below must meet the work's start
  auto ours = [](std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("the timer-started work"); });
    return names;
  };

  auto release = std::make_shared<OneShotEvent>();
  auto held = std::make_shared<int>(0);
  auto refused = std::make_shared<OneShotEvent>();
  auto ranOn = std::make_shared<std::thread::id>();
  startDetachedFromTimerTaskOrLog("", "the timer-started work", [release, held, ranOn] {
    *ranOn = std::this_thread::get_id();
    release->wait();
  }, [refused] { refused->fire(); });
  EXPECT_EQ(ours(waitForDetachedThreads(std::chrono::milliseconds(50))), std::vector<std::string>{"the timer-started work"});
  release->fire();
  auto deadline = SteadyClock::now() + 30s;
  while (!ours(waitForDetachedThreads(std::chrono::milliseconds(10))).empty() && SteadyClock::now() < deadline) {
  }
  EXPECT_EQ(ours(waitForDetachedThreads(std::chrono::milliseconds(0))), std::vector<std::string>{});
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_NE(*ranOn, std::this_thread::get_id());
  EXPECT_FALSE(refused->fired());

  failThreadStartsForTesting(1);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  startDetachedFromTimerTaskOrLog("", "the timer-started work, refused", [ran] { *ran = true; }, [refused] { refused->fire(); });
  EXPECT_TRUE(refused->waitFor(10s));
  failThreadStartsForTesting(0);
  EXPECT_FALSE(*ran);
  // The refusal is reported from the timer task before that task drops the count, so the
  // count may still be there for a moment after the report.
  deadline = SteadyClock::now() + 30s;
  while (!ours(waitForDetachedThreads(std::chrono::milliseconds(10))).empty() && SteadyClock::now() < deadline) {
  }
  EXPECT_EQ(ours(waitForDetachedThreads(std::chrono::milliseconds(0))), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavrino::base
