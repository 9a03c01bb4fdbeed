#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kavrino::base {
namespace {

// The first releases of a fresh process often come from several connection tasks at once
// (a burst of uploads right after the start).
TEST(Memory, FirstReleasesFromManyThreadsAtOnceAreSafe) {
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 16; ++i) {
        threads.emplace_back([] {
          releaseFreeHeapAbove(0);
          releaseAfterLargeBuffer(kLargeBufferBytes);
        });
      }
      for (auto& t : threads) t.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
}

bool mapped(const void* p) {
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095});
  return ::msync(page, 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

// A large-page buffer starts on a 2 MiB boundary, holds its whole capacity, passes its
// memory on when moved and gives it back when freed.
TEST(Memory, LargePageBufferHoldsItsCapacityAndUnmapsWhenFreed) {
  for (size_t capacity : {size_t{1}, size_t{2} << 20, (size_t{3} << 20) + 5}) {
    LargePageBuffer buf(capacity);
    ASSERT_EQ(buf.capacity(), capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % (2u << 20), 0u);
    std::memset(buf.data(), 'x', capacity);
    buf.setSize(capacity + 10);
    EXPECT_EQ(buf.size(), capacity);

    const char* memory = buf.data();
    LargePageBuffer moved(std::move(buf));
    EXPECT_EQ(buf.data(), nullptr);
    EXPECT_EQ(buf.capacity(), 0u);
    EXPECT_EQ(moved.data(), memory);
    EXPECT_EQ(moved.data()[capacity - 1], 'x');
    moved = LargePageBuffer();
    EXPECT_FALSE(mapped(memory));
  }
  EXPECT_EQ(LargePageBuffer(0).capacity(), 0u);
}

}  // namespace
}  // namespace kavrino::base
