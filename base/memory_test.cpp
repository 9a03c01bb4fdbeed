#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kavrino::base
