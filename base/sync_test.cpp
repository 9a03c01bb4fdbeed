/*
 * Runs the event, the channel and the once-set against real threads. Blocking is shown in two
 * steps: a std::async future must still time out after 20 or 30 ms, and once the waking call is
 * made it must be ready within 10 s, a limit that only catches a hang. Each channel is declared
 * before the future that uses it, and such a future joins its task when destroyed, so the captured
 * reference stays valid. Races are lined up on a std::latch and their winners counted in atomics.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kavrino::base {
namespace sync_test {

using namespace std::chrono_literals;

TEST(OneShotEvent, FiresOnceAndWakesWaiters) {
  auto ev = std::make_shared<OneShotEvent>();
  EXPECT_FALSE(ev->fired());
  EXPECT_FALSE(ev->waitFor(1ms));

  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([ev, &woke] {
      ev->wait();
      ++woke;
    });
  }
  // The latch count must equal the number of firers: each one blocks until all eight have arrived,
  // so the fire() calls really compete.
  std::latch start(8);
  std::atomic<int> winners{0};
  std::vector<std::thread> firers;
  for (int i = 0; i < 8; ++i) {
    firers.emplace_back([&] {
      start.arrive_and_wait();
      if (ev->fire()) ++winners;
    });
  }
  for (auto& t : firers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(ev->fired());
  EXPECT_TRUE(ev->waitFor(0ns));  // later waiters see it fired too
  EXPECT_FALSE(ev->fire());
}

TEST(Channel, TrySendFailsWhenFullOrClosed) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.size(), 2u);
  // Taking the 1 leaves one of two slots free, which is why the 3 refused above fits now.
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_TRUE(ch.trySend(3));
  ch.close();
  EXPECT_FALSE(ch.trySend(4));
  // The queue is full again here, so this call returns only because closing satisfies the wait in
  // send().
  EXPECT_FALSE(ch.send(4));
}

TEST(Channel, ZeroCapacityHoldsOne) {
  // The constructor raises 0 to 1; with a true capacity of 0 every trySend would be refused and
  // send() would wait for room that never comes.
  Channel<int> ch(0);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
}

// A burst queued quietly reaches a receiver already blocked in receive() once the producer
// wakes it: every item, in order. A full or closed channel refuses a quiet send too.
TEST(Channel, QuietBurstReachesABlockedReceiverOnWake) {
  Channel<int> ch(8);
  // The latch only tells that the receiver's thread runs, not that it already waits. Both orders
  // must work: a late receiver finds the items queued before it ever sleeps.
  std::latch started(1);
  auto receiver = std::async(std::launch::async, [&] {
    std::vector<int> got;
    started.count_down();
    // Counting to five ends the loop, since this channel is never closed and a sixth receive()
    // would block for good.
    while (got.size() < 5) {
      auto v = ch.receive();
      if (!v) break;
      got.push_back(*v);
    }
    return got;
  });
  started.wait();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.trySendQuiet(i));
  ch.wakeReceivers();
  ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), (std::vector<int>{0, 1, 2, 3, 4}));

  Channel<int> full(1);
  EXPECT_TRUE(full.trySendQuiet(1));
  EXPECT_FALSE(full.trySendQuiet(2));
  full.close();
  // Empties the queue, so that the refusal below comes from the close and not from a lack of room.
  full.receive();
  EXPECT_FALSE(full.trySendQuiet(3));
}

// A burst handed over at once queues what fits, in order, and says how much that was.
TEST(Channel, QuietBurstUnderOneLockStopsWhereTheQueueIsFull) {
  Channel<std::string> ch(3);
  EXPECT_TRUE(ch.trySendQuiet("first"));
  std::vector<std::string> burst = {"a", "b", "c", "d"};
  // One of three slots is taken, so "a" and "b" are moved in and the loop stops at index 2.
  EXPECT_EQ(ch.trySendManyQuiet(burst), 2u);
  EXPECT_EQ(burst[2], "c");  // what did not fit stays with the caller
  std::vector<std::string> got;
  while (auto v = ch.tryReceive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "a", "b"}));
  // Starting at 2 skips the strings already moved from. The result counts the items queued in this
  // call and is not an index into the burst.
  EXPECT_EQ(ch.trySendManyQuiet(burst, 2), 2u);
  EXPECT_EQ(ch.tryReceive(), "c");
  EXPECT_EQ(ch.tryReceive(), "d");
  ch.close();
  EXPECT_EQ(ch.trySendManyQuiet(burst), 0u);
}

TEST(Channel, CloseWakesReceiverAndQueuedItemsStillDrain) {
  Channel<std::string> ch(4);
  auto blocked = std::async(std::launch::async, [&] { return ch.receive(); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  ch.close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get().has_value());

  Channel<std::string> queued(4);
  queued.trySend("a");
  queued.trySend("b");
  queued.close();
  // Receiving looks at the queue before anything else, so a closed channel still yields "a" and
  // "b" and gives nullopt only once it is empty.
  EXPECT_EQ(queued.receive(), "a");
  EXPECT_EQ(queued.receiveFor(1s), "b");
  EXPECT_FALSE(queued.receive().has_value());
  // Closed and empty ends the wait at once; the full second is not spent.
  EXPECT_FALSE(queued.receiveFor(1s).has_value());
}

TEST(Channel, ReceiveEndsWithContext) {
  Channel<int> ch(1);
  auto ctx = Context::withCancel(Context::background());
  // A sleeping wait rechecks its condition when notified, so the cancel below ends it only through
  // the callback that receive() registers on ctx.
  auto blocked = std::async(std::launch::async, [&] { return ch.receive(ctx); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get().has_value());

  // Already ended: returns at once.
  EXPECT_FALSE(ch.receive(ctx).has_value());
  // A deadline ends it too.
  EXPECT_FALSE(ch.receive(Context::withTimeout(Context::background(), 20ms)).has_value());
  // The channel is still usable afterwards.
  EXPECT_TRUE(ch.trySend(7));
  EXPECT_EQ(ch.receive(Context::withCancel(Context::background())), 7);
}

TEST(Channel, SendBlocksWhileFullUntilReceive) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.trySend(1));
  auto sender = std::async(std::launch::async, [&] { return ch.send(2); });
  EXPECT_EQ(sender.wait_for(30ms), std::future_status::timeout);
  // Popping the 1 frees the only slot and notifies the sender, whose 2 can therefore only come out
  // after it.
  EXPECT_EQ(ch.receive(), 1);
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(ch.receive(), 2);
}

TEST(Channel, BlockedSendEndsOnCloseOrContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.trySend(1));
  auto ctx = Context::withCancel(Context::background());
  auto withCtx = std::async(std::launch::async, [&] { return ch.send(2, ctx); });
  EXPECT_EQ(withCtx.wait_for(20ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(withCtx.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(withCtx.get());

  // The 1 still fills the only slot, so this send blocks as well, this time without a context, and
  // only close() can end it.
  auto plain = std::async(std::launch::async, [&] { return ch.send(3); });
  EXPECT_EQ(plain.wait_for(20ms), std::future_status::timeout);
  ch.close();
  ASSERT_EQ(plain.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(plain.get());
  EXPECT_EQ(ch.receive(), 1);  // only the item that made it in
  EXPECT_FALSE(ch.receive().has_value());
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  // Three slots for 2000 items make producers and consumers block on each other again and again.
  Channel<int> ch(3);
  constexpr int kProducers = 4, kEach = 500;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      while (auto v = ch.receive()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch.send(i));
    });
  }
  for (auto& t : producers) t.join();
  // Close only after the producers are joined, as a send on a closed channel returns false. The
  // consumers then drain what is left and stop at nullopt, so they are joined last.
  ch.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
  // Each producer sends 1 to 500, which adds up to 125250; four of them give 501000. With the
  // count, this catches lost and repeated items.
  EXPECT_EQ(sum, long{kProducers} * kEach * (kEach + 1) / 2);
}

TEST(OnceSet, ExactlyOneRacerWins) {
  OnceSet set;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (set.addIfAbsent("key")) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(set.addIfAbsent("key"));
  EXPECT_TRUE(set.addIfAbsent("other"));
}

}  // namespace
}  // namespace kavrino::base
