#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kavrino::base {
namespace {

TEST(WorkerPool, RunsEveryJobOnABoundedSetOfThreads) {
  std::atomic<int> done{0}, running{0}, most{0};
  {
    WorkerPool pool(4, 8);
    for (int i = 0; i < 200; ++i) {
      pool.submit([&] {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --running;
        ++done;
      });
    }
    EXPECT_LE(pool.threadCount(), 4u);
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(most.load(), 4);
}

TEST(WorkerPool, RefusedThreadsAndFailingJobsLoseNothing) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(4, 8);
    pool.setThreadStarterForTesting(
        [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
    // With no thread at all, the caller runs the job itself.
    std::thread::id ranOn;
    pool.submit([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(pool.threadCount(), 0u);
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { ++done; });
    EXPECT_EQ(done.load(), 1);

    // Once threads start again, a throwing job ends there and the next one still runs.
    pool.setThreadStarterForTesting(nullptr);
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace kavrino::base
