/*
 * Runs the debug log code against real files in a fresh temporary folder per test. The fixture
 * points KAVRINO_USERDATA into that folder and puts the old value back afterwards. The tests then
 * check contents, sizes and permission bits on disk, and the last one drives the process's logger
 * until it rotates by itself.
 */
#include "server/debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"

namespace kavrino::server {
namespace debug_log_test {

namespace fs = std::filesystem;

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/debuglog-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Neither "new" nor "folder" exists yet, so the open has to create both levels.
    dir_ = root_ + "/new/folder";
    old_ = base::env::lookup("KAVRINO_USERDATA");
    // The spaces around the path check that the variable is trimmed before use.
    base::env::set("KAVRINO_USERDATA", " " + dir_ + " ");
  }
  void TearDown() override {
    if (old_) {
      base::env::set("KAVRINO_USERDATA", *old_);
    } else {
      base::env::unset("KAVRINO_USERDATA");
    }
    fs::remove_all(root_);
  }
  std::string logPath() const { return dir_ + "/kavrino-debug.log"; }
  // A failed ASSERT_EQ leaves this helper but not the test that called it.
  void appendLine(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size()); }

  std::string root_, dir_;
  std::optional<std::string> old_;
};

TEST_F(DebugLogTest, CreatesFolderAndAppends) {
  auto fd = openDebugLogFile();
  ASSERT_TRUE(fd) << fd.error().text();
  appendLine(*fd, "one\n");
  ::close(*fd);
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The second open has to append; truncating would lose "one".
  fd = openDebugLogFile();
  ASSERT_TRUE(fd);
  appendLine(*fd, "two\n");
  ::close(*fd);
  EXPECT_EQ(*base::readFile(logPath()), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(logPath() + ".old"));
}

TEST_F(DebugLogTest, RotatesOnlyAboveFiveMiB) {
  fs::create_directories(dir_);
  const size_t fiveMiB = 5 * 1024 * 1024;
  // The temporary stream is closed at the end of the statement, so the full size is on disk before
  // the open looks at it.
  std::ofstream(logPath()) << std::string(fiveMiB, 'a');
  auto fd = openDebugLogFile();
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fs::file_size(logPath()), fiveMiB);

  // The five bytes of "older" must be replaced, not extended: the final size is exactly the limit
  // plus the one byte added next.
  std::ofstream(logPath() + ".old") << "older";
  std::ofstream(logPath(), std::ios::app) << "b";
  fd = openDebugLogFile();
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fs::file_size(logPath()), 0u);
  EXPECT_EQ(fs::file_size(logPath() + ".old"), fiveMiB + 1);
}

// A log and a folder left open to every account by an older build are narrowed at start.
TEST_F(DebugLogTest, ExistingOpenLogAndFolderAreMadePrivate) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(logPath()) << "older lines\n";
  fs::permissions(logPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  tightenUserDataDir();
  // Checked before the log is opened, so the result is the work of tightenUserDataDir alone.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  auto fd = openDebugLogFile();
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*base::readFile(logPath()), "older lines\n");
}

TEST_F(DebugLogTest, FolderInTheWayIsAnError) {
  fs::create_directories(root_ + "/new");
  std::ofstream(root_ + "/new/folder") << "a file, not a folder";
  auto fd = openDebugLogFile();
  ASSERT_FALSE(fd);
  EXPECT_NE(fd.error().text().find("create user data dir \"" + dir_ + "\""), std::string::npos) << fd.error().text();
}


TEST_F(DebugLogTest, RotatesWhileRunningOnceItGrowsPastTheLimit) {
  auto fd = openDebugLogFile();
  ASSERT_TRUE(fd);
  base::log::setFileOutput(*fd);
  rotateDebugLogWhileRunning();
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::log::setStderrForTesting(quiet);
  // Each line is 65536 bytes, so about 80 lines reach the limit of 5242880. The remaining 20 or
  // so, about 1.25 MiB, go to the new file, which is why it must end below 2 MiB.
  const std::string line(64 * 1024, 'x');
  for (int i = 0; i < 100; ++i) KLOG("{}", line);  // 6.4 MiB in all
  base::log::setStderrForTesting(-1);
  ::close(quiet);
  // The logger's output and rotation outlive the fixture, so they are reset before the folder is
  // removed and other tests log.
  base::log::setFileOutput(-1);
  base::log::setFileRotation(0, nullptr);
  ASSERT_TRUE(fs::exists(logPath() + ".old"));
  EXPECT_GT(fs::file_size(logPath() + ".old"), 5u * 1024 * 1024);
  EXPECT_LT(fs::file_size(logPath()), 2u * 1024 * 1024);
  EXPECT_GT(fs::file_size(logPath()), 0u);
}

}  // namespace
}  // namespace kavrino::server
