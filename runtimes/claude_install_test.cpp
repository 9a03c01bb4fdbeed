/*
 * Plants files in temporary folders, runs recovery, the lock, the launch gate, discovery and the
 * download helpers on them, and compares the resulting files and exact error texts. Recovery tests
 * use a fake run check that reads a file's first letters, while the discovery tests write small
 * shell scripts that really run. Gate state, the hold grace, the binary cache, the environment and
 * the working directory belong to the whole process, so a test that changes them must put them
 * back before it ends.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net/http.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_download.h"
#include "runtimes/claude_install_gate.h"
#include "runtimes/claude_install_journal.h"
#include "runtimes/claude_routes.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace claude_install_test {

using runtimes::testing::TempDir;

// A file "runs" when it starts with "good".
base::Status fakeRunCheck(const base::ContextPtr&, const std::string& path) {
  // A missing file fails the check as well, since the read gives no text.
  auto text = base::readFile(path);
  if (text && text->rfind("good", 0) == 0) return {};
  return base::fail("--version probe failed: exit status 1 (bad)");
}

// A read error turns into a fixed text, so an absent P can be compared like ordinary content.
std::string slurp(const std::string& p) { return base::readFile(p).value_or("<missing>"); }

// The lock file is left out because taking the install lock leaves it in the folder, whatever
// recovery does. Sorting is needed because readdir promises no order.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != ".claude-install.lock") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An empty candidate stands for P.reinstall-tmp, the path the reader accepts. The version 2.0.0 is
// what a recovered first install must later show in version.json.
std::string journal(const std::string& P, bool hadPrevious, const std::string& previous, const std::string& phase = "previous_moved",
                    int version = 1, const std::string& candidate = "") {
  nlohmann::ordered_json j;
  j["journal_version"] = version;
  j["version"] = "2.0.0";
  j["candidate_path"] = candidate.empty() ? P + ".reinstall-tmp" : candidate;
  j["previous_path"] = previous;
  j["had_previous"] = hadPrevious;
  j["phase"] = phase;
  return base::dumpJson(j);
}

TEST(ClaudeInstallRecovery, PlantedStatesEndInTheirOutcome) {
  struct Case {
    std::string name;
    std::function<void(TempDir&, const std::string& P)> plant;
    std::string wantP;                  // content of P afterwards, "<missing>" for none
    std::vector<std::string> wantFiles;  // the folder afterwards
    std::string wantVersion;            // version.json's version, "" for no record
  };
  std::vector<Case> cases = {
      {"nothing to recover", [](TempDir& d, const std::string&) { d.put("claude/claude", "good-old"); }, "good-old", {"claude"}, ""},
      {"previous copy without journal, P runs",
       [](TempDir& d, const std::string&) {
         // A side copy alone is enough to start recovery. P runs, so it is kept and the older copy
         // is swept.
         d.put("claude/claude", "good-new");
         d.put("claude/claude.reinstall-previous-100", "good-old");
       },
       "good-new", {"claude"}, ""},
      {"crash after the old one was set aside",
       [](TempDir& d, const std::string& P) {
         // P is missing and both other files would run. had_previous is true, so the old copy is
         // restored and the staged one is deleted.
         d.put("claude/claude.reinstall-previous-100", "good-old");
         d.put("claude/claude.reinstall-tmp", "good-new");
         d.put("claude/claude.reinstall-state.json", journal(P, true, P + ".reinstall-previous-100"));
       },
       "good-old", {"claude"}, ""},
      {"new P fails, previous restored",
       [](TempDir& d, const std::string& P) {
         // P fails its check, gets a rejected name and makes room for the old copy; the final
         // sweep then removes the rejected file too, leaving one name in the folder.
         d.put("claude/claude", "bad-new");
         d.put("claude/claude.reinstall-previous-100", "good-old");
         d.put("claude/claude.reinstall-state.json", journal(P, true, P + ".reinstall-previous-100", "candidate_active"));
       },
       "good-old", {"claude"}, ""},
      {"newest previous copy empty, the next is used",
       [](TempDir& d, const std::string&) {
         // Copy 200 sorts ahead of 100 but is empty, so it is skipped without touching P. Copy 100
         // is then moved in and passes.
         d.put("claude/claude", "bad-new");
         d.put("claude/claude.reinstall-previous-200", "");
         d.put("claude/claude.reinstall-previous-100", "good-older");
       },
       "good-older", {"claude"}, ""},
      {"first install: staged candidate runs",
       [](TempDir& d, const std::string& P) {
         // With had_previous false the staged file is moved to P and run. The journal names a
         // previous copy that does not exist, which passes validation and is simply not added to
         // the list.
         d.put("claude/claude.reinstall-tmp", "good-first");
         d.put("claude/claude.reinstall-state.json", journal(P, false, P + ".reinstall-previous-100", "prepared"));
       },
       "good-first", {"claude", "version.json"}, "2.0.0"},
      {"first install: candidate active but failing is removed",
       [](TempDir& d, const std::string& P) {
         // There is no staged file to try, so P is renamed, swept, and the folder ends empty.
         // Recovery still reports success, because nothing is left to settle.
         d.put("claude/claude", "bad-first");
         d.put("claude/claude.reinstall-state.json", journal(P, false, P + ".reinstall-previous-100", "candidate_active"));
       },
       "<missing>", {}, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string P = d.path() + "/claude/claude";
    c.plant(d, P);
    // The null context also covers the guards that test ctx before calling done().
    auto st = recoverInterruptedClaudeInstall(nullptr, P, fakeRunCheck);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(slurp(P), c.wantP) << c.name;
    EXPECT_EQ(listing(d.path() + "/claude"), c.wantFiles) << c.name;
    std::string version;
    // Without a version.json the text stays empty, which is what the rollback cases expect:
    // restoring a copy writes no version record.
    if (auto v = base::readFile(d.path() + "/claude/version.json")) version = nlohmann::json::parse(*v).value("version", "");
    EXPECT_EQ(version, c.wantVersion) << c.name;
  }
}

TEST(ClaudeInstallRecovery, RefusesJournalsItCannotTrustAndMovesNothing) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& P)> journal;
    std::string wantError;
  };
  // Each case spoils one field of an otherwise acceptable journal. The candidate case cuts the six
  // letters of "claude" off P and puts "Claude" there, a different file on a case-sensitive
  // system.
  std::vector<Case> cases = {
      {"version 2", [](const std::string& P) { return journal(P, true, P + ".reinstall-previous-1", "prepared", 2); },
       "read Claude install journal: unsupported Claude install journal version 2"},
      {"phase done", [](const std::string& P) { return journal(P, true, P + ".reinstall-previous-1", "done"); },
       "read Claude install journal: invalid Claude install phase \"done\""},
      {"candidate in another case",
       [](const std::string& P) { return journal(P, false, "", "prepared", 1, P.substr(0, P.size() - 6) + "Claude.reinstall-tmp"); },
       "read Claude install journal: invalid Claude install candidate path"},
      {"previous outside the folder",
       [](const std::string& P) { return journal(P, true, "/elsewhere/claude.reinstall-previous-1"); },
       "read Claude install journal: invalid Claude install previous path"},
      {"previous through ..",
       [](const std::string& P) {
         // After cleaning, this path is exactly the copy planted below, so it is refused for its
         // ".." element alone.
         return journal(P, true, P.substr(0, P.rfind('/')) + "/../claude/claude.reinstall-previous-1");
       },
       "read Claude install journal: invalid Claude install previous path"},
      {"previous with another name",
       [](const std::string& P) { return journal(P, true, P.substr(0, P.rfind('/')) + "/other.reinstall-previous-1"); },
       "read Claude install journal: invalid Claude install previous path"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string P = d.path() + "/claude/claude";
    // P fails and a runnable copy stands ready, so a recovery that went on despite the bad journal
    // would swap them and change both the listing and P.
    d.put("claude/claude", "bad");
    d.put("claude/claude.reinstall-previous-1", "good-old");
    d.put("claude/claude.reinstall-state.json", c.journal(P));
    auto before = listing(d.path() + "/claude");
    auto st = recoverInterruptedClaudeInstall(nullptr, P, fakeRunCheck);
    ASSERT_FALSE(st) << c.name;
    // Matches the start of the text, because some messages go on with the quoted path, which
    // differs from run to run.
    EXPECT_EQ(st.error().text().rfind(c.wantError, 0), 0u) << c.name << ": " << st.error().text();
    EXPECT_EQ(listing(d.path() + "/claude"), before) << c.name;
    EXPECT_EQ(slurp(P), "bad") << c.name;
  }
}

TEST(ClaudeInstallRecovery, NoRunnableBinaryFailsEveryTimeAndKeepsTheJournal) {
  TempDir d;
  std::string P = d.path() + "/claude/claude";
  d.put("claude/claude", "bad");
  // The journal names copy 9, which is not on disk, so the list of copies is empty and the
  // rollback loop has nothing to try. P is therefore not moved either.
  d.put("claude/claude.reinstall-state.json", journal(P, true, P + ".reinstall-previous-9", "prepared"));
  // The second round shows that a failure changes nothing on disk: it meets the same files and
  // gives the same error.
  for (int i = 0; i < 2; ++i) {
    auto st = recoverInterruptedClaudeInstall(nullptr, P, fakeRunCheck);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "interrupted Claude install has no runnable active or previous binary");
  }
  EXPECT_EQ(listing(d.path() + "/claude"), (std::vector<std::string>{"claude", "claude.reinstall-state.json"}));
}

TEST(ClaudeInstallLock, WaitsForAnotherHolderUntilTheDeadline) {
  TempDir d;
  std::string P = d.path() + "/claude/claude";
  // An ended context touches nothing.
  auto ended = base::Context::withCancel(base::Context::background());
  ended->cancel();
  auto early = acquireClaudeInstallFileLock(ended, P);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "context canceled");
  struct stat st;
  // The folder that would hold the lock must not have been created for a context that had already
  // ended.
  EXPECT_NE(::stat((d.path() + "/claude").c_str(), &st), 0);

  // Another open file holds it: as another process would.
  ASSERT_TRUE(base::makeDirs(d.path() + "/claude", 0755));
  // A flock belongs to the open file, not to the process, so a second descriptor opened here
  // conflicts just as one in another process would.
  int other = ::open(claudeInstallLockPath(P).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // The fallback is the opposite of the expected answer, so a failed probe cannot pass for a
  // correct one. The later probe for a free lock uses true for the same reason.
  EXPECT_EQ(isClaudeInstallFileLockHeld(P).value_or(false), true);
  // 120 ms leaves room for several polls at 25 ms before the deadline ends the wait.
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(120));
  auto busy = acquireClaudeInstallFileLock(ctx, P);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(isManagedClaudeInstallLocked(busy.error()));
  EXPECT_EQ(busy.error().text(), "managed Claude install lock is held by another process: context deadline exceeded");
  // Recovery hands the lock's error back as it is, so callers can still recognize a busy lock by
  // its kind.
  auto viaRecovery = recoverInterruptedClaudeInstall(
      base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(60)), P, fakeRunCheck);
  ASSERT_FALSE(viaRecovery);
  EXPECT_TRUE(isManagedClaudeInstallLocked(viaRecovery.error()));

  ::close(other);
  // Closing the only descriptor of that open file drops its lock.
  EXPECT_EQ(isClaudeInstallFileLockHeld(P).value_or(true), false);
  auto lock = acquireClaudeInstallFileLock(base::Context::background(), P);
  ASSERT_TRUE(lock);
  releaseClaudeInstallFileLock(*lock);
  releaseClaudeInstallFileLock(*lock);  // a second release does nothing
}

TEST(ClaudeInstallGate, RefusesManagedLaunchesWhileItsStateIsUnsettled) {
  TempDir d;
  std::string P = d.path() + "/claude/claude";
  d.put("claude/claude", "good");
  EXPECT_FALSE(managedClaudeInstallUnavailableError(P));

  // A journal beside P.
  d.put("claude/claude.reinstall-state.json", "{}");
  // "{}" is not a journal the reader would accept, yet its presence is enough to refuse a launch.
  EXPECT_EQ(managedClaudeInstallUnavailableError(P)->text(),
            "managed Claude Code installation recovery is in progress. Try again shortly");
  ::unlink((P + ".reinstall-state.json").c_str());

  // A failed recovery, asked about with a doubled separator.
  std::string doubled = d.path() + "//claude/claude";
  setClaudeManagedBinaryRecoveryRequired(P, base::Error("boom"));
  EXPECT_EQ(managedClaudeInstallUnavailableError(doubled)->text(),
            "managed Claude Code installation requires recovery: boom. Reinstall Claude Code from Settings before trying "
            "again");
  // Set under one spelling and cleared under another: both must reach the same entry, or the next
  // line would still be refused.
  clearClaudeManagedBinaryRecoveryRequired(doubled);
  EXPECT_FALSE(managedClaudeInstallUnavailableError(P));

  // Another process held the lock: refused while it still does, cleared once it is free.
  ASSERT_TRUE(base::makeDirs(d.path() + "/claude", 0755));
  int other = ::open(claudeInstallLockPath(P).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // Built like the error of a timed-out lock wait, with the same message and kind. The kind is
  // what sets this case apart from the "boom" failure above, which asks for a reinstall.
  setClaudeManagedBinaryRecoveryRequired(P, base::wrap(base::Context::deadlineError(), errManagedClaudeInstallLocked().message())
                                                .withKind(errManagedClaudeInstallLocked().kind()));
  EXPECT_EQ(managedClaudeInstallUnavailableError(P)->text(),
            "managed Claude Code installation or recovery is still running in another Kavrino process. Try again shortly");
  ::close(other);
  // With the lock free, this call both allows the launch and forgets the failure, as the next line
  // confirms.
  EXPECT_FALSE(managedClaudeInstallUnavailableError(P));
  EXPECT_FALSE(claudeManagedBinaryRecoveryError(P));
}

TEST(ClaudeInstallGate, StartupRecoveryHoldsLaunchesUntilItEnds) {
  TempDir d;
  std::string P = d.path() + "/claude/claude";
  d.put("claude/claude", "good");
  auto release = std::make_shared<base::OneShotEvent>();
  // The recovery blocks on an event the test controls, so the gate is asked while it is certainly
  // unfinished. The closure shares ownership of the event because it runs on another task.
  auto done = startClaudeStartupRecovery(P, std::chrono::seconds(30), [release](const base::ContextPtr&) {
    release->wait();
    return base::Status(base::fail("recovery broke"));
  });
  EXPECT_EQ(managedClaudeInstallUnavailableError(P)->text(),
            "managed Claude Code is still finishing its startup check. Try again shortly");
  release->fire();
  // Once the event has fired, the failure must already be remembered, since the gate is asked
  // right after it.
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(managedClaudeInstallUnavailableError(P)->text(),
            "managed Claude Code installation requires recovery: recovery broke. Reinstall Claude Code from Settings "
            "before trying again");
  clearClaudeManagedBinaryRecoveryRequired(P);

  // A recovery that outlives its hold stops holding launches.
  setClaudeStartupHoldGraceForTesting(std::chrono::milliseconds(0));
  auto stuck = std::make_shared<base::OneShotEvent>();
  // With no grace the hold ends about 50 ms from here. With the usual 15 s added it would outlast
  // the 10 s wait below. The task itself is still blocked then, and its outcome is unknown, so the
  // gate lets launches through.
  auto held = startClaudeStartupRecovery(P, std::chrono::milliseconds(50), [stuck](const base::ContextPtr&) {
    stuck->wait();
    return base::Status();
  });
  ASSERT_TRUE(held->waitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(managedClaudeInstallUnavailableError(P));
  stuck->fire();
  // Restores the normal grace for tests that run later in this process.
  setClaudeStartupHoldGraceForTesting(std::chrono::seconds(15));
}

// Points HOME, PATH and the user data folder at empty temporary folders, so a Claude Code
// installed on the machine cannot answer the search. The cache is emptied before and after, or a
// path from one test could be served to the next.
class ClaudeDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome = base::env::lookup("HOME");
    savedPath = base::env::lookup("PATH");
    base::env::set("HOME", home.path());
    // PATH holds no system folders, so the planted scripts name /bin/sh in full and use shell
    // built-ins.
    base::env::set("PATH", bin.path());
    base::env::set("KAVRINO_USERDATA", data.path());
    InvalidateClaudeBinaryCache();
  }
  void TearDown() override {
    InvalidateClaudeBinaryCache();
    base::env::unset("KAVRINO_USERDATA");
    // An empty optional means the variable was not set, and it is unset again instead of being set
    // to an empty text.
    for (auto& [name, value] : {std::pair{"HOME", savedHome}, std::pair{"PATH", savedPath}}) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
  }
  TempDir home, bin, data;
  std::optional<std::string> savedHome, savedPath;
};

TEST_F(ClaudeDiscovery, ManagedCopyWinsAndTheGateIsNeverBypassed) {
  std::string global = bin.put("claude", "#!/bin/sh\necho 1.0.0\n", 0755);
  EXPECT_EQ(FindClaudeBinary().value_or(""), global);
  // The managed file appears: the next search moves to it without a restart.
  std::string managed = data.put("claude/claude", "#!/bin/sh\necho 2.0.0\n", 0755);
  // The cache is not emptied by hand after the global copy was found, so the search itself has to
  // notice the new file.
  EXPECT_EQ(FindClaudeBinary().value_or(""), managed);
  // A journal refuses the managed path; the global one is not used in its place.
  data.put("claude/claude.reinstall-state.json", "{}");
  auto refused = FindClaudeBinary();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "managed Claude Code installation recovery is in progress. Try again shortly");
  // The journal alone, without the file, refuses too.
  ::unlink(managed.c_str());
  EXPECT_FALSE(FindClaudeBinary());
  ::unlink((managed + ".reinstall-state.json").c_str());
  // With both the managed file and its journal gone, the global copy is allowed again.
  EXPECT_EQ(FindClaudeBinary().value_or(""), global);
}

TEST_F(ClaudeDiscovery, PathEntriesThatAreEmptyOrRelativeArePassedOver) {
  base::env::unset("KAVRINO_USERDATA");
  bin.put("claude", "#!/bin/sh\n", 0755);
  // The working directory holds an executable claude, so honoring either the empty entry or "." in
  // the PATH below would find it. The remaining entry, the home folder, has none.
  ASSERT_EQ(::chdir(bin.path().c_str()), 0);
  base::env::set("PATH", ":.:" + home.path());
  auto found = FindClaudeBinary();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text().rfind("claude CLI not found. Install from: ", 0), 0u);
  // An nvm install: the byte-wise first version folder holding bin/claude.
  std::string first = home.put(".nvm/versions/node/v20.1.0/bin/claude", "#!/bin/sh\n", 0755);
  home.put(".nvm/versions/node/v22.0.0/bin/claude", "#!/bin/sh\n", 0755);
  EXPECT_EQ(FindClaudeBinary().value_or(""), first);
  // Leaves the temporary folder, so later code does not run from a directory that has been
  // removed.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(ClaudeDiscovery, InstallationCheckNeedsARunnableBinaryAndCredentials) {
  bin.put("claude", "#!/bin/sh\necho 2.1.0\n", 0755);
  base::env::unset("KAVRINO_USERDATA");
  auto st = CheckClaudeInstallation();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "claude CLI installed but not logged in. Run: claude /login");
  // Here an empty JSON object is enough to count as logged in.
  home.put(".claude/credentials.json", "{}");
  EXPECT_TRUE(CheckClaudeInstallation());
  // The script is replaced under the same path, so the earlier result has to be dropped first.
  InvalidateClaudeBinaryCache();
  bin.put("claude", "#!/bin/sh\necho broken; exit 3\n", 0755);
  st = CheckClaudeInstallation();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "claude CLI found but failed to run: exit status 3\nOutput: broken\n");
  auto verify = verifyClaudeBinaryRunsUnlocked(nullptr, bin.path() + "/claude");
  ASSERT_FALSE(verify);
  // The probe gives the output trimmed in parentheses, while the installation check above keeps
  // its line break.
  EXPECT_EQ(verify.error().text(), "--version probe failed: exit status 3 (broken)");
  EXPECT_EQ(verifyClaudeBinaryRunsUnlocked(nullptr, bin.path()).error().text(), bin.path() + " is a directory");
}

TEST(ClaudeDownload, ReleaseTextsAndRetryClasses) {
  for (const std::string& ok : std::vector<std::string>{"2.1.346", "1.0.0-beta.1", "v2+build_7"}) EXPECT_TRUE(validateClaudeReleaseVersion(ok)) << ok;
  // The version becomes a path element of the download URL, so separators, "..", spaces and line
  // breaks are refused, as are a leading dash and a text of 65 characters.
  for (const std::string& bad : std::vector<std::string>{"", "../x", "2.1/../..", "-1", "a b", std::string(65, '1'), "1\n2"}) {
    auto st = validateClaudeReleaseVersion(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text().rfind("latest Claude Code release is not a version: \"", 0), 0u);
  }
  EXPECT_EQ(claudeReleaseURL("https://h/b", {"1.0", "linux-x64", "a b"}), "https://h/b/1.0/linux-x64/a%20b");
  struct Case {
    base::Error err;
    bool retry;
  };
  // The four http_status errors share one kind and differ just in their text, so the status has to
  // be read from there: 503 and 429 are retried, 404 and 403 are not. A wrapped deadline must
  // still count as the caller's own end and not as a network fault.
  std::vector<Case> cases = {
      {base::Error("GET u: HTTP 503", "http_status"), true},
      {base::Error("GET u: HTTP 429", "http_status"), true},
      {base::Error("GET u: HTTP 404", "http_status"), false},
      {base::Error("GET u: HTTP 403", "http_status"), false},
      {base::Error("download stalled: no data received for 45s", "stall"), true},
      {base::Error("transfer closed with 5 bytes remaining", "reset"), true},
      {base::Error("download exceeded 1073741824-byte limit", "too_large"), false},
      {base::Context::canceledError(), false},
      {base::wrap(base::Context::deadlineError(), "timeout"), false},
      {base::Error("GET u: Unsupported protocol", "redirect"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableClaudeDownloadError(c.err), c.retry) << c.err.text();
}

TEST(ClaudeVersionRecord, ReadsTheTrimmedVersionBesideAnExistingExecutable) {
  TempDir d;
  std::string P = d.path() + "/claude/claude";
  EXPECT_EQ(installedManagedClaudeVersion(P), "");
  d.put("claude/claude", "good");
  // The executable exists but has no record, which gives an empty version and not an error.
  EXPECT_EQ(installedManagedClaudeVersion(P), "");
  // The writer stores the text as given, so the trimming seen below happens on reading.
  ASSERT_TRUE(writeClaudeVersionInfo(P, " 2.1.346\n"));
  EXPECT_EQ(installedManagedClaudeVersion(P), "2.1.346");
  d.put("claude/version.json", "not json");
  EXPECT_EQ(installedManagedClaudeVersion(P), "");
}

}  // namespace claude_install_test
}  // namespace kavrino::runtimes
