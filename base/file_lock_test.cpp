/*
 * Exercises the lock class and the descriptor functions against real files in a fresh temporary
 * folder per test. Conflicts within one process work because flock(2) ties a lock to an open file
 * description, and each attempt opens the file anew. Tests about a dying holder fork a child that
 * takes the lock, reports through a pipe and sleeps until it is killed.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kavrino::base {
namespace file_lock_test {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileLockTest, ProbeSeesHolderInAnotherProcessAndNeverTakesTheLock) {
  std::string path = dir_ + "/install.lock";
  EXPECT_FALSE(FileLock::heldByAnyone(path));  // no file
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The lock object stays in scope through pause(), so only the kill ends the hold.
    auto lock = FileLock::tryAcquire(path);
    char c = lock ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has reported, so the probe below cannot run before the lock
  // is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(FileLock::heldByAnyone(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // A killed holder frees the lock at once, and probing leaves it free.
  EXPECT_FALSE(FileLock::heldByAnyone(path));
  EXPECT_TRUE(FileLock::tryAcquire(path));
}

TEST_F(FileLockTest, SecondHolderIsBusyUntilRelease) {
  std::string path = dir_ + "/launch.lock";
  auto first = FileLock::tryAcquire(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = FileLock::tryAcquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().hasKind("busy"));
  // About three 10 ms waits fit into the 30 ms limit; the lock is still held, so the last busy
  // error comes back.
  auto waited = FileLock::acquire(Context::background(), path, std::chrono::milliseconds(30), std::chrono::milliseconds(10));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().hasKind("busy"));
  first->release();
  // The lock taken here is a temporary and is released when the statement ends.
  EXPECT_TRUE(FileLock::tryAcquire(path));
  EXPECT_TRUE(fs::exists(path));  // the file stays so later lockers share one inode
}

TEST_F(FileLockTest, DeadHolderFreesTheLockAtOnce) {
  std::string path = dir_ + "/recover.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FileLock::tryAcquire(path);
    char c = lock ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_FALSE(FileLock::tryAcquire(path));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(FileLock::acquire(Context::background(), path, std::chrono::seconds(5), std::chrono::milliseconds(10)));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileLockTest, ReplacedFileAndLinksAndCancel) {
  std::string path = dir_ + "/copy.lock";
  auto held = FileLock::tryAcquire(path);
  ASSERT_TRUE(held);
  // A holder that removed the file no longer guards the name: the next locker gets the new file.
  fs::remove(path);
  // The first lock still covers the removed inode, but this open creates a new file whose inode
  // nobody has locked.
  EXPECT_TRUE(FileLock::tryAcquire(path));

  std::string link = dir_ + "/link.lock";
  fs::create_symlink(dir_ + "/elsewhere", link);
  // O_NOFOLLOW refuses the link, so its target is not created either.
  EXPECT_FALSE(FileLock::tryAcquire(link));
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));

  // The path must be locked here: acquire() tries once before it looks at the context, so on a
  // free lock it would succeed despite the cancel.
  auto again = FileLock::tryAcquire(path);
  ASSERT_TRUE(again);
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto canceled = FileLock::acquire(ctx, path, std::chrono::seconds(10), std::chrono::milliseconds(10));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().hasKind("canceled"));
}

TEST_F(FileLockTest, SharedLocksOnOpenDescriptorsExcludeOnlyTheExclusiveOne) {
  std::string path = dir_ + "/marker";
  auto open = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); };
  int a = open(), b = open(), c = open();
  ASSERT_TRUE(tryLockShared(a));
  ASSERT_TRUE(tryLockShared(b));  // readers share
  auto ex = tryLockExclusive(c);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(ex.error().hasKind("busy"));
  ::close(a);
  EXPECT_FALSE(tryLockExclusive(c));  // b still reads
  ::close(b);
  // The lock outlives this statement because it belongs to the open descriptor, not to the
  // returned status; d is refused until c closes.
  EXPECT_TRUE(tryLockExclusive(c));
  int d = open();
  EXPECT_FALSE(tryLockShared(d));
  ::close(c);
  EXPECT_TRUE(tryLockShared(d));
  ::close(d);
  // flock() on -1 fails with EBADF, which comes back as an ordinary error rather than busy.
  EXPECT_FALSE(tryLockShared(-1).has_value());
}

}  // namespace file_lock_test
}  // namespace kavrino::base
