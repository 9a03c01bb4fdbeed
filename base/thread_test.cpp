/*
 * Checks that refused thread starts come back as errors, that detached threads are counted until
 * their task is gone, and that a spawn which fails for want of a thread leaves no process behind.
 * Refusals are simulated through a process-wide counter, so each test sets it back to 0 after use.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/process.h"
#include "base/sync.h"

namespace kavrino::base {
namespace {

TEST(Thread, StartsRunAndRefusedStartsAreErrors) {
  auto ran = std::make_shared<OneShotEvent>();
  ASSERT_TRUE(startDetached("test task", [ran] { ran->fire(); }));
  EXPECT_TRUE(ran->waitFor(std::chrono::seconds(10)));
  auto t = startJThread("joined task", [](int x) { EXPECT_EQ(x, 7); }, 7);
  ASSERT_TRUE(t);

  // One refusal each for the startDetached, startThread and startDetachedOrLog calls below.
  failThreadStartsForTesting(3);
  auto kept = std::make_shared<int>(0);
  auto refused = startDetached("event bridge", [kept] { ++*kept; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "thread");
  EXPECT_EQ(refused.error().sysErrno(), EAGAIN);
  EXPECT_TRUE(refused.error().text().starts_with("start event bridge: ")) << refused.error().text();
  EXPECT_EQ(kept.use_count(), 1) << "the task of a refused start is dropped at once";
  EXPECT_FALSE(startThread("reader", [] {}));
  EXPECT_FALSE(startDetachedOrLog("[TEST]", "logger", [] {}));
  // Only as many as asked for fail.
  auto after = startThread("reader", [] {});
  ASSERT_TRUE(after);
  after->join();
  failThreadStartsForTesting(0);
}

TEST(Thread, DetachedThreadsAreWaitedForUntilTheirTaskIsGone) {
  auto release = std::make_shared<OneShotEvent>();
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 2; ++i) {
    // held travels as a thread argument, so its use count tells when the arguments of both threads
    // are destroyed.
    ASSERT_TRUE(startDetached("the held task", [release](std::shared_ptr<int>) { release->wait(); }, held));
  }
  failThreadStartsForTesting(1);
  EXPECT_FALSE(startDetached("a refused task", [] {}));
  failThreadStartsForTesting(0);
  // This loop waits on the same event but starts through plain startThread, so it is never counted
  // and must not appear among the names.
  EXPECT_TRUE(startProcessLoopOrLog("", "a service loop", [release] { release->wait(); }));

  // Only the counted ones that still run are named; a refused start never counted. Other
  // tests of this executable may still have threads of their own running: only this
  // test's names are looked at.
  auto ours = [](std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) {
      return !n.starts_with("the held task") && n != "a refused task" && n != "a service loop";
    });
    return names;
  };
  // Both threads share one name and so make a single entry with its count.
  EXPECT_EQ(ours(waitForDetachedThreads(std::chrono::milliseconds(50))), std::vector<std::string>{"the held task (2)"});
  release->fire();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Threads of other tests can keep the full list from emptying, so the wait is repeated in short
  // steps until this test's own names are gone.
  while (!ours(waitForDetachedThreads(std::chrono::milliseconds(10))).empty() && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(ours(waitForDetachedThreads(std::chrono::milliseconds(0))), std::vector<std::string>{});
  // A thread ends only once its task and arguments are destroyed.
  EXPECT_EQ(held.use_count(), 1);
}

// Children of this process whose command is comm, zombies included.
int childrenNamed(const std::string& comm) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    // Entries without a readable stat file are skipped, as are processes that ended since the
    // listing.
    if (!std::getline(in, stat)) continue;
    // The command stands in parentheses and may itself contain some, so it runs from the first '('
    // to the last ')'. State and parent pid follow.
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

TEST(Thread, SpawnWhoseReaperCannotStartFailsAndLeavesNoChild) {
  SpawnOptions opts;
  opts.path = "/bin/sleep";
  // Sleeping for 30 seconds, a child left running would still be there when the processes are
  // counted.
  opts.args = {"30"};
  failThreadStartsForTesting(1);
  auto p = Process::spawn(opts);
  failThreadStartsForTesting(0);
  ASSERT_FALSE(p) << "nothing would ever wait for the child";
  EXPECT_EQ(p.error().kind(), "thread");
  // A killed child stays in /proc as a zombie until it is waited for, so zero means it was reaped
  // too.
  EXPECT_EQ(childrenNamed("sleep"), 0);
}

}  // namespace
}  // namespace kavrino::base
