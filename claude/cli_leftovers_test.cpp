/*
 * Checks which leftovers a sweep removes and when a process counts as ended. The sweep tests build
 * the two folders it looks in below a fresh temporary folder and pass their own liveness answer,
 * so the pids in the file names need not exist. The process test uses a real forked child instead.
 */
#include "claude/cli_leftovers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace kavrino::claude {
namespace {

namespace fs = std::filesystem;

class CLILeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/kavrino-leftovers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socks_ = dir_ / "cc-socks";
    // Must match the name the sweep builds from the effective user id, or the probes would not be
    // found.
    probes_ = dir_ / ("claude-" + std::to_string(::geteuid()));
    fs::create_directories(socks_);
    fs::create_directories(probes_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path dir_, socks_, probes_;
};

TEST_F(CLILeftovers, OnlyEntriesOfEndedProcessesGo) {
  // 100 and 300 have ended; 200 is running.
  auto alive = [](int pid) { return pid == 200; };
  struct Entry {
    fs::path path;
    bool dir;
    bool gone;
  };
  // "1x0.sock" starts with pid 1, but "1" is not the whole stem. In "fswatch-probe-100fa4c269af"
  // an 'f' follows the digits instead of '-', so the dead pid 100 is not read from it and its age
  // decides.
  const Entry entries[] = {
      {socks_ / "100.sock", false, true},
      {socks_ / "200.sock", false, false},
      {socks_ / "100.sock.bak", false, false},  // not the CLI's name
      {socks_ / "1x0.sock", false, false},
      {socks_ / "notes", false, false},
      {probes_ / "fswatch-probe-100-a1b2", false, true},
      {probes_ / "fswatch-probe-300", true, true},  // a folder, removed whole
      {probes_ / "fswatch-probe-200-c3d4", false, false},
      {probes_ / "fswatch-probe-x", false, false},  // no pid, and new
      {probes_ / "fswatch-probe-100fa4c269af", true, false},  // the CLI's random hex: no pid
      {probes_ / "fswatch-probe-old", false, true},  // no pid, two hours old
      {probes_ / "other-100", false, false},
      {probes_ / "other-old", false, false},
  };
  for (const auto& e : entries) {
    if (e.dir) {
      // The nested file makes a plain unlink or rmdir insufficient.
      fs::create_directories(e.path / "inner");
      touch(e.path / "inner" / "f");
    } else {
      touch(e.path);
    }
  }
  // Set after the files are written, since writing renews the time. "other-old" is just as old but
  // lacks the probe prefix, so age does not remove it.
  auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(probes_ / "fswatch-probe-old", twoHoursAgo);
  fs::last_write_time(probes_ / "other-old", twoHoursAgo);
  // Two entries of pid 100, the folder of 300 counted once, and the old probe.
  EXPECT_EQ(sweepClaudeCLILeftovers(dir_.string(), alive), 4);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.gone) << e.path;
}

TEST_F(CLILeftovers, LinkedFoldersAreNotFollowed) {
  // The usual folders are links to a folder elsewhere that holds files of "dead" pids.
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  touch(elsewhere / "100.sock");
  touch(elsewhere / "fswatch-probe-100");
  fs::remove_all(socks_);
  fs::remove_all(probes_);
  fs::create_directory_symlink(elsewhere, socks_);
  fs::create_directory_symlink(elsewhere, probes_);
  // Every pid is reported dead, so nothing but the refusal to follow links can keep these files.
  EXPECT_EQ(sweepClaudeCLILeftovers(dir_.string(), [](int) { return false; }), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "100.sock"));
  EXPECT_TRUE(fs::exists(elsewhere / "fswatch-probe-100"));
}

TEST(CLIProcessAlive, AZombieHasEndedAndAReapedPidIsGone) {
  // A CLI killed at shutdown may not be reaped yet when the sweep runs.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the test program's exit handlers.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so the next check sees a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(cliProcessAlive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(cliProcessAlive(child));
  // Guards against an answer that is false for every pid.
  EXPECT_TRUE(cliProcessAlive(::getpid()));
}

}  // namespace
}  // namespace kavrino::claude
