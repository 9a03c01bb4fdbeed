#include "base/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>

namespace kavrino::base {
namespace rw_mutex_test {

TEST(WriterPreferringSharedMutex, AWaitingWriterHoldsBackNewReaders) {
  WriterPreferringSharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    writerIn = true;
  });
  // Once the writer waits, a new reader is refused although only readers hold the lock.
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(writerIn);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerIn);
  std::shared_lock again(mu);
  EXPECT_FALSE(mu.try_lock());
}

}  // namespace rw_mutex_test
}  // namespace kavrino::base
