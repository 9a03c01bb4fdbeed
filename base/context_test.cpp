#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace kavrino::base {
namespace context_test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_EQ(bg, Context::background());
  EXPECT_FALSE(bg->done());
  EXPECT_FALSE(bg->err().has_value());
  EXPECT_FALSE(bg->deadline().has_value());
  EXPECT_FALSE(bg->remaining().has_value());
  EXPECT_FALSE(bg->waitFor(1ms));
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withCancel(child);
  auto sibling = Context::withCancel(Context::background());
  std::atomic<int> calls{0};
  grandchild->onDone([&] { ++calls; });

  EXPECT_FALSE(grandchild->done());
  parent->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_FALSE(Context::background()->done());
  EXPECT_EQ(calls, 1);

  auto err = grandchild->err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "context canceled");
  EXPECT_EQ(err->kind(), "canceled");
  EXPECT_TRUE(err->is(Context::canceledError()));
}

TEST(Context, CancellingChildLeavesParent) {
  auto parent = Context::withCancel(nullptr);  // nullptr parent means background
  auto child = Context::withCancel(parent);
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(parent->done());
}

TEST(Context, CallbacksRunOnceUnderRacingCancels) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> a{0}, b{0};
  ctx->onDone([&] { ++a; });
  ctx->onDone([&] { ++b; });
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ctx->cancel();
    });
  }
  for (auto& t : threads) t.join();
  ctx->cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST(Context, OnDoneWhenAlreadyDoneRunsAtOnce) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  bool ran = false;
  EXPECT_EQ(ctx->onDone([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Context, RemoveCallbackPreventsCall) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> kept{0}, removed{0};
  auto id = ctx->onDone([&] { ++removed; });
  ctx->onDone([&] { ++kept; });
  EXPECT_NE(id, 0u);
  ctx->removeCallback(id);
  ctx->removeCallback(12345);  // unknown ids are ignored
  ctx->cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(kept, 1);
}

TEST(Context, DeadlineEndsContext) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto child = Context::withCancel(ctx);
  ASSERT_TRUE(ctx->remaining().has_value());
  EXPECT_LE(*ctx->remaining(), 30ms);
  EXPECT_TRUE(ctx->waitFor(10s));
  EXPECT_TRUE(child->waitFor(10s));
  for (const auto& c : {ctx, child}) {
    auto err = c->err();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "context deadline exceeded");
    EXPECT_EQ(err->kind(), "deadline");
  }
  EXPECT_LE(*ctx->remaining(), 0ns);
  // A cancel after the deadline does not change the reason.
  ctx->cancel();
  EXPECT_EQ(ctx->err()->kind(), "deadline");
}

// A loaded machine can run the timer task late; whoever asks after the deadline must
// still find the context ended (a result that comes in after it is late, not in time).
TEST(Context, PassedDeadlineReadsAsEndedBeforeItsTimerRuns) {
  std::promise<void> busy, release;
  std::shared_future<void> released = release.get_future().share();
  scheduleAt(SteadyClock::now(), [&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } releaseAtEnd{release};

  auto ctx = Context::withTimeout(Context::background(), 1ns);
  std::atomic<int> calls{0};
  ctx->onDone([&] { ++calls; });
  EXPECT_TRUE(ctx->done());
  ASSERT_TRUE(ctx->err().has_value());
  EXPECT_EQ(ctx->err()->kind(), "deadline");
  EXPECT_TRUE(Context::withCancel(ctx)->done());
  // A wait ends at the deadline on its own.
  auto soon = Context::withTimeout(Context::background(), 5ms);
  EXPECT_TRUE(soon->waitFor(1h));
  soon->wait();
  EXPECT_EQ(calls, 0);  // the callbacks are the timer's to run
  // A cancel that comes before the timer keeps the reason and runs them.
  ctx->cancel();
  EXPECT_EQ(ctx->err()->kind(), "deadline");
  EXPECT_EQ(calls, 1);
  // A context whose deadline is still ahead is not done.
  EXPECT_FALSE(Context::withTimeout(Context::background(), 1h)->done());
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  // A deadline far enough off that the cancel comes first even when a loaded machine
  // pauses this thread between the two.
  auto ctx = Context::withTimeout(Context::background(), 1s);
  ctx->cancel();
  std::this_thread::sleep_until(*ctx->deadline() + 20ms);  // let the deadline pass
  EXPECT_EQ(ctx->err()->kind(), "canceled");
}

TEST(Context, ChildDeadlineIsEarlierOfParentAndOwn) {
  auto now = SteadyClock::now();
  auto parent = Context::withDeadline(Context::background(), now + 1h);
  auto later = Context::withDeadline(parent, now + 2h);
  auto earlier = Context::withDeadline(parent, now + 30min);
  auto plain = Context::withCancel(parent);
  EXPECT_EQ(later->deadline(), now + 1h);
  EXPECT_EQ(earlier->deadline(), now + 30min);
  EXPECT_EQ(plain->deadline(), now + 1h);
  EXPECT_EQ(Context::withCancel(earlier)->deadline(), now + 30min);
}

TEST(Context, ChildOfDoneParentIsDoneWithParentsReason) {
  auto parent = Context::withDeadline(Context::background(), SteadyClock::now() - 1s);
  ASSERT_TRUE(parent->waitFor(10s));
  auto child = Context::withCancel(parent);
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err()->kind(), "deadline");
  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  auto child2 = Context::withTimeout(cancelled, 1h);
  EXPECT_TRUE(child2->done());
  EXPECT_EQ(child2->err()->kind(), "canceled");
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  ctx->wait();
  EXPECT_TRUE(ctx->done());
  t.join();
  EXPECT_TRUE(ctx->waitUntil(SteadyClock::now() - 1s));
}

// Children that are gone must not be reached when the parent ends later (ASan catches a
// callback left behind that touches a freed child).
TEST(Context, DestroyedChildrenLeaveNothingInParent) {
  auto parent = Context::withCancel(Context::background());
  std::atomic<int> childCalls{0};
  for (int i = 0; i < 100; ++i) {
    auto child = Context::withCancel(parent);
    child->onDone([&] { ++childCalls; });
    auto timed = Context::withTimeout(child, 1ms);  // its timer may fire after it is gone
  }
  EXPECT_EQ(parent.use_count(), 1);
  parent->cancel();
  // The timers of the destroyed contexts are due by now; a later one has run, so they have.
  auto later = Context::withTimeout(Context::background(), 20ms);
  std::promise<void> timerRan;
  later->onDone([&] { timerRan.set_value(); });
  EXPECT_EQ(timerRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(childCalls, 0);  // a destroyed child is not ended by its parent
}

TEST(Context, ChildrenCreatedAndDestroyedWhileParentIsCancelled) {
  auto parent = Context::withCancel(Context::background());
  std::atomic<bool> cancelled{false};
  std::latch start(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        bool wasCancelled = cancelled.load();
        auto child = Context::withCancel(parent);
        auto grandchild = Context::withCancel(child);
        if (wasCancelled && !grandchild->done()) ADD_FAILURE() << "child of a cancelled parent is not done";
      }
    });
  }
  start.arrive_and_wait();
  std::this_thread::sleep_for(1ms);
  parent->cancel();
  cancelled = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(parent->done());
}

}  // namespace
}  // namespace kavrino::base
