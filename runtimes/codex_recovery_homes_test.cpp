#include "runtimes/codex_recovery_homes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/process.h"
#include "runtimes/codex_fs_errors.h"
#include "runtimes/codex_recovery_for_testing.h"

namespace kavrino::runtimes {
namespace codex_recovery_homes_test {

namespace fs = std::filesystem;

// A re-run of this test executable that prepares a home on the parent's folders and
// prints it.
TEST(CodexRecoveryHomeChild, Prepare) {
  if (base::env::get("KAVRINO_RECOVERY_CHILD") != "1") GTEST_SKIP() << "child process only";
  auto home = prepareCodexConfigRecoveryHome();
  ASSERT_TRUE(home) << home.error().text();
  std::printf("KAVRINO_RECOVERY_CHILD=%s\n", home->c_str());
}

class Homes : public recovery_fixture::RecoveryWorld {
 protected:
  std::string root() const { return userData + "/codex-config-recovery"; }
  std::string home(int n) const { return root() + "/home-" + std::to_string(n); }
  // A process of another installation copy: this one forgets its holds and pins.
  void forgetOurHolds() { resetCodexConfigRecoveryHomesForTesting(); }
  std::string prepared() {
    auto h = prepareCodexConfigRecoveryHome();
    EXPECT_TRUE(h) << h.error().text();
    return h.value_or("");
  }
  // flock(1) holding path (shared or exclusive) until the test ends.
  void holdWithFlock(const std::string& path, bool shared) {
    base::SpawnOptions opts;
    opts.path = "/usr/bin/flock";
    opts.args = {shared ? "-s" : "-x", path, "-c", "echo locked; exec sleep 600"};
    opts.stderrMode = base::Stdio::Null;
    auto p = base::Process::spawn(opts);
    ASSERT_TRUE(p);
    base::LineReader reader((*p)->takeStdout());
    std::string line;
    ASSERT_TRUE(reader.next(line).value_or(false));
    ASSERT_EQ(line, "locked");
    holders.push_back(*p);
  }
  // The killed holder's `sleep` lets go of the lock only once it has really exited, which
  // under load can be a moment after the holder itself was reaped.
  static void waitUnlocked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 1000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  }
  void TearDown() override {
    for (auto& p : holders) {
      (void)p->killTree(SIGKILL);
      p->wait();
    }
    RecoveryWorld::TearDown();
  }
  std::vector<base::ProcessPtr> holders;
};

TEST_F(Homes, FirstRecoveryMakesHomeOneWithFiveHistoryLinks) {
  fs::create_directories(codexHome + "/sessions/2026");
  std::string h = prepared();
  ASSERT_EQ(h, home(1));
  for (const auto& name : codexRecoveryLinkedDirs) {
    EXPECT_TRUE(fs::is_symlink(h + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(codexHome + "/" + name)) << name;  // made when the user's home lacked it
    EXPECT_TRUE(sameCodexDirTarget(h + "/" + name, codexHome + "/" + name)) << name;
  }
  EXPECT_TRUE(fs::exists(codexHome + "/sessions/2026"));
  EXPECT_TRUE(codexConfigRecoveryHomeHeldForTesting(h));
  EXPECT_EQ(codexConfigRecoveryHomePinsForTesting(h), 1);
  unpinCodexConfigRecoveryHome(h);
  unpinCodexConfigRecoveryHome(h);
  EXPECT_EQ(codexConfigRecoveryHomePinsForTesting(h), 0);
  // Reused while valid; what the engine writes there is allowed.
  fs::create_directories(h + "/skills/.system/x");
  fs::create_directories(h + "/log");
  write(h + "/state_5.sqlite-wal", "x");
  write(h + "/models_cache.json", "{}");
  EXPECT_TRUE(verifyCodexConfigRecoveryHome(h, codexHome));
  EXPECT_EQ(prepared(), h);

  // Only numbered folders are homes.
  fs::create_directory(root() + "/home-abc");
  write(root() + "/home-7", "");
  fs::create_directory_symlink(h, root() + "/home-9");
  EXPECT_EQ(listCodexConfigRecoveryHomes(root()), std::vector<std::string>{h});
}

TEST_F(Homes, EntriesTheEngineDoesNotCreateFailVerification) {
  std::string h = prepared();
  struct Row {
    std::function<void()> make, undo;
    std::string want;
  } rows[] = {
      {[&] { write(h + "/config.toml", "x"); }, [&] { fs::remove(h + "/config.toml"); },
       "recovery home holds an entry the engine does not create"},
      {[&] { fs::create_directories(h + "/skills/mine"); }, [&] { fs::remove_all(h + "/skills"); },
       "recovery home holds a skill that is not the engine's own"},
      {[&] { fs::create_symlink("/etc", h + "/rules"); }, [&] { fs::remove(h + "/rules"); },
       "recovery home holds an unexpected link"},
      {[&] {
         fs::remove(h + "/sessions");
         fs::create_directory_symlink(dir, h + "/sessions");
       },
       [&] {
         fs::remove(h + "/sessions");
         fs::create_directory_symlink(codexHome + "/sessions", h + "/sessions");
       },
       "a history link points elsewhere"},
      {[&] {
         fs::remove(h + "/archived_sessions");
         fs::create_directory(h + "/archived_sessions");
       },
       [&] {
         fs::remove(h + "/archived_sessions");
         fs::create_directory_symlink(codexHome + "/archived_sessions", h + "/archived_sessions");
       },
       "a history entry is not a link"},
  };
  for (auto& r : rows) {
    r.make();
    auto s = verifyCodexConfigRecoveryHome(h, codexHome);
    ASSERT_FALSE(s) << r.want;
    EXPECT_EQ(s.error().text(), r.want);
    EXPECT_EQ(codexFSErrClassForLog(&s.error()), r.want);  // fixed texts carry no paths
    r.undo();
    EXPECT_TRUE(verifyCodexConfigRecoveryHome(h, codexHome)) << r.want;
  }
}

TEST_F(Homes, BrokenOrOversizedHomesAreReplacedAndOldUnusedOnesPruned) {
  ASSERT_EQ(prepared(), home(1));
  write(home(1) + "/config.toml", "copied in");
  forgetOurHolds();
  ASSERT_EQ(prepared(), home(2));
  fs::remove(home(2) + "/sessions");
  fs::create_directory_symlink(dir, home(2) + "/sessions");
  forgetOurHolds();
  ASSERT_EQ(prepared(), home(3));
  EXPECT_FALSE(fs::exists(home(1)));  // nobody uses it: pruned with its lock files
  EXPECT_FALSE(fs::exists(home(1) + ".in-use"));
  EXPECT_TRUE(fs::exists(home(2)));  // among the two newest
  // Valid but over 256 MiB of its own files (a sparse file costs no disk).
  {
    int fd = ::open((home(3) + "/state_1.sqlite").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kCodexRecoveryHomeMaxBytes + 1), 0);
    ::close(fd);
  }
  EXPECT_TRUE(verifyCodexConfigRecoveryHome(home(3), codexHome));
  forgetOurHolds();
  ASSERT_EQ(prepared(), home(4));
  EXPECT_FALSE(fs::exists(home(2)));
  // Links were removed as links: the user's history is untouched.
  for (const auto& name : codexRecoveryLinkedDirs) EXPECT_TRUE(fs::is_directory(codexHome + "/" + name));
}

TEST_F(Homes, HomesOtherProcessesUseAreNeverPruned) {
  ASSERT_EQ(prepared(), home(1));
  forgetOurHolds();
  for (int n : {2, 3, 4}) fs::create_directory(home(n));
  write(home(2) + "/.kavrino-in-use", "");
  holdWithFlock(home(1) + ".in-use", true);            // a process runs on home 1
  holdWithFlock(home(2) + "/.kavrino-in-use", false);  // and something locks home 2's inner marker
  pruneCodexConfigRecoveryHomes(root());
  EXPECT_TRUE(fs::exists(home(1)));
  EXPECT_TRUE(fs::exists(home(2)));
  for (auto& p : holders) {
    (void)p->killTree(SIGKILL);
    p->wait();
  }
  holders.clear();
  waitUnlocked(home(1) + ".in-use");
  waitUnlocked(home(2) + "/.kavrino-in-use");
  pruneCodexConfigRecoveryHomes(root());
  EXPECT_FALSE(fs::exists(home(1)));
  EXPECT_FALSE(fs::exists(home(1) + ".in-use"));
  EXPECT_FALSE(fs::exists(home(2)));
  EXPECT_TRUE(fs::exists(home(3)));
}

TEST_F(Homes, APlainSessionsFolderKeepsTheHomeWithOneLogLine) {
  ASSERT_EQ(prepared(), home(1));
  forgetOurHolds();
  fs::remove(home(1) + "/sessions");
  fs::create_directory(home(1) + "/sessions");
  write(home(1) + "/sessions/rollout.jsonl", "keep");
  takeLog();
  pruneCodexConfigRecoveryHome(home(1));
  EXPECT_TRUE(fs::exists(home(1) + "/sessions/rollout.jsonl"));
  std::string log = takeLog();
  EXPECT_NE(log.find("[CODEX][CONFIG] recovery home home-1 not removed (op=remove class=invalid); kept for a later "
                     "try"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(dir), std::string::npos);  // no path in the log
}

TEST_F(Homes, RemovalFollowsNoLinkAndStopsAtDepth) {
  write(codexHome + "/precious/AGENTS.md", "mine");
  fs::create_directories(dir + "/tree/a/b");
  fs::create_directory_symlink(codexHome, dir + "/tree/a/b/codex");
  fs::create_symlink(codexHome + "/precious/AGENTS.md", dir + "/tree/a/file-link");
  ::mkfifo((dir + "/tree/a/fifo").c_str(), 0600);
  ASSERT_TRUE(removeCodexTreeNoFollow(dir + "/tree", 0));
  EXPECT_FALSE(fs::exists(dir + "/tree"));
  EXPECT_EQ(base::readFile(codexHome + "/precious/AGENTS.md").value_or(""), "mine");

  std::string deep = dir + "/deep";
  for (int i = 0; i < 66; ++i) deep += "/d";
  fs::create_directories(deep);
  auto s = removeCodexTreeNoFollow(dir + "/deep", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "recovery home too deep");
}

TEST_F(Homes, ACodexHomeInsideTheRootRefusesEveryPreparation) {
  fs::create_directories(root() + "/home-1");
  base::env::set("CODEX_HOME", root() + "/home-1");
  auto h = prepareCodexConfigRecoveryHome();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "CODEX_HOME is itself a recovery home");
  EXPECT_TRUE(isCodexConfigRecoveryHome(root() + "/home-1"));
  EXPECT_FALSE(isCodexConfigRecoveryHome(root()));
  EXPECT_FALSE(isCodexConfigRecoveryHome(userData + "/codex-config-recovery-x"));
}

// Both get a ready home, and one of them home 1. A process that lists the homes while the
// other is still linking home 1 finds it not (yet) valid and makes home 2, as it would
// past a broken newest home.
TEST_F(Homes, TwoProcessesPreparingAtOnceBothGetAReadyHome) {
  auto a = rerun("CodexRecoveryHomeChild.Prepare", "KAVRINO_RECOVERY_CHILD");
  auto b = rerun("CodexRecoveryHomeChild.Prepare", "KAVRINO_RECOVERY_CHILD");
  std::string homeA = readMarkedLine(a, "KAVRINO_RECOVERY_CHILD");
  std::string homeB = readMarkedLine(b, "KAVRINO_RECOVERY_CHILD");
  EXPECT_TRUE(homeA == home(1) || homeB == home(1)) << homeA << " " << homeB;
  for (const std::string& h : {homeA, homeB}) {
    EXPECT_TRUE(h == home(1) || h == home(2)) << h;
    EXPECT_TRUE(verifyCodexConfigRecoveryHome(h, codexHome)) << h;
  }
  EXPECT_FALSE(fs::exists(home(3)));
}

TEST_F(Homes, StartLockSerialisesStartsAndUnlocksOnce) {
  std::string h = prepared();
  auto unlock = lockCodexRecoveryHomeStart(h);
  auto tryOther = [&] {
    return std::system(("/usr/bin/flock -n -x '" + h + ".start' true").c_str()) == 0;
  };
  EXPECT_FALSE(tryOther());
  unlock();
  unlock();  // a second call does nothing
  EXPECT_TRUE(tryOther());
  auto again = lockCodexRecoveryHomeStart(h);  // the process-wide lock was released exactly once
  again();
  lockCodexRecoveryHomeStart("")();
  // Another process's start: we go on after the wait without its file lock.
  setCodexRecoveryStartWaitForTesting(std::chrono::milliseconds(100));
  holdWithFlock(h + ".start", false);
  auto late = lockCodexRecoveryHomeStart(h);
  late();
  setCodexRecoveryStartWaitForTesting(std::chrono::seconds(30));
}

}  // namespace codex_recovery_homes_test
}  // namespace kavrino::runtimes
