/*
 * Exercises the sandbox pieces through their public functions: switch, policy, probe, fallback
 * latch, exit watch, confined marker, notices and fetch channel. The fixture gives each of its
 * tests a fresh folder and swaps in replaceable function hooks, which it puts back afterwards.
 * State kept for the life of the process has to be cleared through the ForTesting resets, or one
 * test's answers would leak into the next. Time-based rules run on a manual clock, so hours pass
 * without waiting.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/net/loopback_fakes_test.h"
#include "base/net/socket_http.h"
#include "base/strings.h"
#include "blender/confined_marker.h"
#include "blender/fetch_channel.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "blender/sandbox_exec.h"
#include "blender/sandbox_fallback.h"
#include "blender/sandbox_launch.h"
#include "blender/sandbox_policy.h"
#include "blender/sandbox_switch.h"

namespace kavrino::blender {
namespace sandbox_test {

using namespace std::chrono_literals;
using base::net::testing_support::LoopbackServer;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// JSON parse in the test that wanted it.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Reported {
  std::string key, reason, detail;
  std::chrono::milliseconds duration;
};

// Hooks are saved in SetUp before a test body replaces them and restored in TearDown. Test bodies
// install lambdas that capture their own locals by reference; those locals are gone once the body
// returns, so the hooks must not outlive the test.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/blender-sandbox-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("KAVRINO_USERDATA", dir_);
    std::filesystem::create_directories(blenderDataDir());
    resetBlenderSandboxSwitchForTesting();
    resetBlenderExitWatchForTesting();
    resetBlenderUnconfinedNoticesForTesting();
    savedReporter_ = reportBlenderSandboxEvent;
    reportBlenderSandboxEvent = [this](const std::string& key, const std::string& reason, const std::string& detail,
                                       std::chrono::milliseconds d) {
      // Locked because a report may come from a thread other than the test's own.
      std::lock_guard lock(mu_);
      reported_.push_back({key, reason, detail, d});
    };
    savedFetcher_ = fetchBlenderSandboxKillSwitch;
    savedBase_ = blenderSandboxSiteBase;
    savedRunning_ = blenderProcessRunning;
  }
  void TearDown() override {
    // Tests pass the address of a ManualClock on their stack, and that object is already destroyed
    // here. The pointer is dropped first, before any other teardown step could read the time
    // through it.
    base::setClockForTesting(nullptr);
    reportBlenderSandboxEvent = savedReporter_;
    fetchBlenderSandboxKillSwitch = savedFetcher_;
    blenderSandboxSiteBase = savedBase_;
    blenderProcessRunning = savedRunning_;
    for (const char* n : {"KAVRINO_USERDATA", "KAVRINO_BLENDER_SANDBOX", "KAVRINO_BLENDER_FETCH_DOMAINS_FOR_TESTING"})
      base::env::unset(n);
    std::filesystem::remove_all(dir_);
  }
  // Hands out a copy made under the lock, so a test can index it freely while further reports
  // arrive.
  std::vector<Reported> reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<Reported> reported_;  // guarded by mu_
  decltype(reportBlenderSandboxEvent) savedReporter_;
  decltype(fetchBlenderSandboxKillSwitch) savedFetcher_;
  decltype(blenderSandboxSiteBase) savedBase_;
  decltype(blenderProcessRunning) savedRunning_;
};

TEST(BlenderSandboxPure, SwitchWordsAndPolicyPaths) {
  struct Case {
    std::string text;
    SandboxSystems want;
  } cases[] = {
      {" MacOS , LINUX ", {"darwin", "linux"}},
      {"*", {"linux", "darwin", "windows"}},
      {"All", {"linux", "darwin", "windows"}},
      {"win11, mac, windows", {"windows"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBlenderSandboxDisabled(c.text), c.want) << c.text;

  // BLENDER_APP is /usr/bin here, already inside /usr, so exec must hold just the executable and
  // its interpreter. The vectors are compared whole, which pins the order of the entries as well
  // as their presence.
  auto policy = blenderSandboxPolicy({{"BLENDER_EXE", "/usr/bin/blender"}, {"BLENDER_APP", "/usr/bin"},
                                      {"BLENDER_DATA", "/d"}, {"ADAPTER", "/d/a.py"}, {"HOME", "/h"}},
                                     "/lib64/ld-linux-x86-64.so.2");
  using V = std::vector<std::string>;
  EXPECT_EQ(policy.write, (V{"/d/run", "/d/checkpoints", "/d/work", "/dev/null", "/dev/dri"}));
  EXPECT_EQ(policy.exec, (V{"/usr/bin/blender", "/lib64/ld-linux-x86-64.so.2"}));
  for (const char* p : {"/usr", "/d/a.py", "/d/addons", "/d/python-packages", "/h/.local/share/fonts"})
    EXPECT_NE(std::find(policy.read.begin(), policy.read.end(), p), policy.read.end()) << p;
  // The parents must not slip in: only named folders below the data folder, the home folder and
  // /etc are readable, so the rest of each stays closed.
  for (const auto& p : policy.read) EXPECT_FALSE(p == "/d" || p == "/h" || p == "/etc") << p;
  // A managed Blender outside /usr may execute its whole version folder (its Python).
  auto managed = blenderSandboxPolicy({{"BLENDER_EXE", "/d/blender/4.2/blender"}, {"BLENDER_APP", "/d/blender/4.2"}}, "");
  // The empty interpreter is dropped rather than stored as an empty path, which leaves two
  // entries.
  EXPECT_EQ(managed.exec, (V{"/d/blender/4.2/blender", "/d/blender/4.2"}));

  // The failure is picked out from other output by the wrapper's own line prefix, which is then
  // stripped; output without such a line yields no failure text.
  EXPECT_EQ(blenderSandboxFailureText("noise\nblender-sandbox-exec: landlock: Function not implemented\n"),
            "landlock: Function not implemented");
  EXPECT_FALSE(blenderSandboxFailureText("Blender 3.4.1\n"));
}

// Only the probe's own answers say what this kernel can do; a probe that could not start or
// ran out of time must not decide every later launch of the process.
TEST(SandboxProbe, OnlyTheProbesOwnAnswerIsConclusive) {
  // An empty failure means the exact text is not fixed. Such a case, if it is not ok, still has to
  // give some text, because a failed probe without a reason would leave nothing to report.
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool ok, conclusive;
    std::string failure;
    std::chrono::milliseconds limit;
  };
  // Probes that answer get a generous limit, so a loaded machine cannot turn their answer into a
  // timeout; only the sleeper is meant to run out of time.
  using std::chrono::milliseconds;
  // "refused" is the telling case: it fails and is still conclusive, since the probe itself ran
  // and named the step. The last two fail without an answer from the probe, so they must stay
  // inconclusive.
  for (const Case& c : std::vector<Case>{
           {"passed", "/bin/true", {}, true, true, "", milliseconds(60000)},
           {"refused", "/bin/sh", {"-c", "echo 'blender-sandbox-exec: landlock: Function not implemented' >&2; exit 126"},
            false, true, "landlock: Function not implemented", milliseconds(60000)},
           {"ran out of time", "/bin/sleep", {"30"}, false, false, "probe: no answer after 200ms", milliseconds(200)},
           {"cannot start", "/nonexistent/kavrino-probe", {}, false, false, "", milliseconds(60000)},
       }) {
    auto got = runBlenderSandboxProbe(c.program, c.args, c.limit);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.conclusive, c.conclusive) << c.name;
    if (!c.failure.empty()) {
      EXPECT_EQ(got.failure, c.failure) << c.name;
    }
    if (!c.ok) {
      EXPECT_FALSE(got.failure.empty()) << c.name;
    }
  }
}

TEST_F(SandboxTest, RemoteSwitchIsCachedPerBaseAndOverriddenByWords) {
  int fetches = 0;
  std::optional<SandboxSystems> answer = SandboxSystems{"darwin", "linux"};
  // The hooks read answer and base by reference, so assigning to either later in the test changes
  // what the next decision sees without installing a new hook.
  fetchBlenderSandboxKillSwitch = [&](const std::string&) {
    ++fetches;
    return answer;
  };
  std::string base = "http://site-a";
  blenderSandboxSiteBase = [&](const std::string&) { return base; };

  EXPECT_FALSE(blenderSandboxMaybeOn());  // nothing fetched in this run
  // A key of blanks trims to nothing, and the decision returns before the site base or the fetch
  // is asked, hence the count of zero.
  auto noKey = blenderSandboxSwitch("  ");
  EXPECT_TRUE(noKey.disabled);
  EXPECT_EQ(noKey.unknownReason, "sandbox switch unknown");
  EXPECT_EQ(fetches, 0);

  EXPECT_TRUE(blenderSandboxDisabled("k"));
  // The fetch just made lists this system, so the answer without a network call is now a known off
  // and no longer the off of an empty map.
  EXPECT_FALSE(blenderSandboxMaybeOn());
  answer = std::nullopt;  // the site is down: this run's value
  EXPECT_TRUE(blenderSandboxDisabled("k"));

  // The reset empties only the in-memory map. The file written by the successful fetch survives,
  // which is what a new process would find, and its answer counts as known, so no reason is given.
  resetBlenderSandboxSwitchForTesting();  // a later run: the disk copy of the same base
  auto fromDisk = blenderSandboxSwitch("k");
  EXPECT_TRUE(fromDisk.disabled);
  EXPECT_EQ(fromDisk.unknownReason, "");
  // The file still names site-a as its base, so for site-b the fetch, the map and the disk all
  // come up empty.
  base = "http://site-b";  // another base never uses it
  EXPECT_EQ(blenderSandboxSwitch("k").unknownReason, "sandbox switch unknown");

  answer = SandboxSystems{};  // an empty flag: on, and remembered
  EXPECT_FALSE(blenderSandboxDisabled("k"));
  answer = std::nullopt;
  EXPECT_FALSE(blenderSandboxDisabled("k"));
  // The map holds only site-b's empty set at this point: the reset dropped site-a, and a value
  // read from disk is not put back into the map. An empty set lists no system, so the sandbox may
  // be on.
  EXPECT_TRUE(blenderSandboxMaybeOn());

  const int before = fetches;
  // This answer would switch Linux off if it were asked for. Both words must win over it without a
  // fetch, which the unchanged count confirms.
  answer = SandboxSystems{"linux"};
  base::env::set("KAVRINO_BLENDER_SANDBOX", " YES ");
  EXPECT_FALSE(blenderSandboxDisabled("k"));
  base::env::set("KAVRINO_BLENDER_SANDBOX", "fAlSe");
  EXPECT_TRUE(blenderSandboxDisabled("k"));
  EXPECT_FALSE(blenderSandboxMaybeOn());
  EXPECT_EQ(fetches, before);
}

TEST_F(SandboxTest, WithNothingSetTheServiceDecidesAndAdoptionAsksItOncePerProcess) {
  int fetches = 0;
  std::optional<SandboxSystems> answer = SandboxSystems{"linux"};
  fetchBlenderSandboxKillSwitch = [&](const std::string&) {
    ++fetches;
    return answer;
  };
  blenderSandboxSiteBase = [](const std::string&) { return std::string("http://site"); };
  // The adoption answer is kept for the whole process, so it is cleared here and again at the end.
  // Otherwise an earlier test's answer would be used and no fetch counted.
  resetBlenderWantedModeForTesting();
  base::env::unset("KAVRINO_BLENDER_SANDBOX");
  // Switched off by the service: unconfined, and nothing to tell.
  auto off = blenderLaunchDecision("k", "/usr/bin/blender");
  EXPECT_FALSE(off.confine);
  EXPECT_EQ(off.why, "");
  // Nothing known: unconfined, and the session is told why.
  auto unknown = blenderLaunchDecision(" ", "/usr/bin/blender");
  EXPECT_FALSE(unknown.confine);
  EXPECT_EQ(unknown.why, "sandbox switch unknown");
  // Adoption asks the service once per process; every launch asks afresh.
  const int before = fetches;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blenderWantedMode("k", "/usr/bin/blender").why, "");
  EXPECT_EQ(fetches, before + 1);
  (void)blenderLaunchDecision("k", "/usr/bin/blender");
  EXPECT_EQ(fetches, before + 2);
  resetBlenderWantedModeForTesting();
}

TEST_F(SandboxTest, FallbackLatchHoldsForADay) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  EXPECT_FALSE(blenderSandboxFallbackActive());
  // The detail is trimmed and cut before it is stored: 400 letters between blanks come back as
  // exactly 300 letters with no leading space.
  noteBlenderSandboxFallback("k", "launch", "  " + std::string(400, 'x') + " ");
  auto latch = blenderSandboxFallbackActive();
  ASSERT_TRUE(latch);
  EXPECT_EQ(latch->reason, "launch");
  auto doc = base::parseJson(slurp(blenderSandboxFallbackPath()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["detail"].get<std::string>(), std::string(300, 'x'));
  struct stat st;
  ASSERT_EQ(::stat(blenderSandboxFallbackPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0].reason, "fallback_launch");

  // The checks sit on both sides of a day: 23 hours in, the latch holds; at 25 hours it has
  // lapsed.
  clock.advance(23h);
  EXPECT_TRUE(blenderSandboxFallbackActive());
  clock.advance(2h);
  EXPECT_FALSE(blenderSandboxFallbackActive());

  // A damaged record must keep the latch rather than release it. Broken JSON gets a fixed reason,
  // while a record with only an unreadable end time keeps its own. The original latch has already
  // lapsed, so these results come from the new contents alone.
  struct Case {
    std::string content, reason;
  } cases[] = {
      {"{not json", "unreadable fallback record"},
      {R"({"reason":"wrap","until":"tomorrow"})", "wrap"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the contents are flushed before
    // the latch is read.
    std::ofstream(blenderSandboxFallbackPath()) << c.content;
    auto held = blenderSandboxFallbackActive();
    ASSERT_TRUE(held) << c.content;
    EXPECT_EQ(held->reason, c.reason);
  }
}

TEST_F(SandboxTest, ExitWatchLatchesEarlyAndRepeatedCrashesOnly) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  const base::ExitStatus killed{-1, SIGKILL};

  // 90 s in, during two /run calls and a /health: named once, with the run time.
  auto launched = clock.steadyNow();
  // Each note returns a function that ends the call, and its argument says whether the connection
  // broke. The name drops the query string, so both /run calls collapse into one, and /health is
  // left out as it says nothing about what Blender was working on.
  auto run1 = noteBlenderCallInFlight("/run?x=1");
  auto run2 = noteBlenderCallInFlight("/run");
  auto health = noteBlenderCallInFlight("/health");
  EXPECT_EQ(blenderCallsInFlight(), "/run");
  clock.advance(90s);
  // The exit is judged while the calls are still open, so the report can name /run; 90 seconds of
  // run time appear as 1m30s.
  judgeConfinedBlenderExit("k", 101, launched, killed);
  run1(false);
  run2(false);
  health(false);
  EXPECT_EQ(blenderCallsInFlight(), "");
  // A call whose connection broke is still named for a moment: the watch hears of the
  // crash after the client.
  noteBlenderCallInFlight("/export")(true);
  EXPECT_EQ(blenderCallsInFlight(), "/export");
  // After a broken call the name lingers only briefly. Ten seconds on it must be gone, or a later
  // crash would be blamed on this call.
  clock.advance(10s);
  EXPECT_EQ(blenderCallsInFlight(), "");
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0].reason, "fallback_early_crash");
  EXPECT_EQ(reported()[0].detail, killed.text() + " during /run after 1m30s");
  auto latch = blenderSandboxFallbackActive();
  ASSERT_TRUE(latch);
  EXPECT_EQ(latch->reason, "early_crash");

  // A fresh process: five minutes in only logs; a second abnormal exit 50 minutes later latches.
  resetBlenderExitWatchForTesting();
  // The latch lives in a file that the exit-watch reset leaves alone, so it has to be removed
  // separately or the next check would see the old one.
  std::filesystem::remove(blenderSandboxFallbackPath());
  launched = clock.steadyNow();
  clock.advance(5min);
  judgeConfinedBlenderExit("k", 102, launched, base::ExitStatus{1, 0});
  EXPECT_FALSE(blenderSandboxFallbackActive());
  // A second Blender starts now and runs 50 minutes, too long to count as an early crash. The
  // latch that follows can therefore come only from this being the second abnormal exit close to
  // the first.
  launched = clock.steadyNow();
  clock.advance(50min);
  judgeConfinedBlenderExit("k", 103, launched, base::ExitStatus{1, 0});
  EXPECT_TRUE(blenderSandboxFallbackActive());

  // Stops on purpose (even by a kill) and clean exits never count, however early.
  resetBlenderExitWatchForTesting();
  std::filesystem::remove(blenderSandboxFallbackPath());
  const size_t before = reported().size();
  // The stop is recorded before the exit is judged and is matched by process id. Without it, a
  // kill at zero run time would count as an early crash and latch.
  stopConfinedBlenderOnPurpose(104);
  judgeConfinedBlenderExit("k", 104, clock.steadyNow(), killed);
  judgeConfinedBlenderExit("k", 105, clock.steadyNow(), base::ExitStatus{0, 0});
  EXPECT_FALSE(blenderSandboxFallbackActive());
  EXPECT_EQ(reported().size(), before);
}

TEST_F(SandboxTest, MarkerKeepsLiveRecordedBlendersAndStaysOnWhenUnreadable) {
  namespace fs = std::filesystem;
  std::set<int64_t> running;
  // Liveness comes from this set, so the test can start and end Blenders by number without real
  // processes.
  blenderProcessRunning = [&](int64_t pid) { return running.count(pid) > 0; };
  const std::string marker = blenderConfinedMarkerPath();

  // A mark of 0 stands for a launch whose process id is not known yet: the file records the time
  // with null in place of a list.
  ASSERT_TRUE(markBlenderConfined(0));
  auto doc = base::parseJson(slurp(marker));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["pids"].is_null());
  EXPECT_FALSE((*doc)["at"].get<std::string>().empty());

  running = {11, 12, 13};
  for (int64_t pid : {11, 12, 13}) ASSERT_TRUE(markBlenderConfined(pid));
  running.erase(12);
  // Marking prunes recorded processes that no longer run, so 12 goes. The new 14 is kept although
  // the set does not list it, since the process being marked is not itself checked.
  ASSERT_TRUE(markBlenderConfined(14));
  EXPECT_EQ(readBlenderConfinedMarker().pids, (std::vector<int64_t>{11, 13, 14}));

  ::chmod(marker.c_str(), 0644);
  // Reading also tightens the file's mode, so the 0644 set above is back to 0600 afterwards.
  EXPECT_TRUE(readBlenderConfinedMarker().ok);
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clearBlenderConfined();  // 11 still runs
  EXPECT_TRUE(fs::exists(marker));
  running.clear();
  clearBlenderConfined();
  EXPECT_FALSE(fs::exists(marker));

  // A link at the marker's path: unreadable, kept, link-safe stays on; a mark replaces it.
  fs::create_symlink(dir_ + "/elsewhere", marker);
  // The link is refused, not followed. An unreadable marker cannot show that no confined Blender
  // is left, so clearing keeps it and the link-safe rule stays on.
  EXPECT_FALSE(readBlenderConfinedMarker().ok);
  clearBlenderConfined();
  EXPECT_TRUE(fs::is_symlink(marker));
  EXPECT_TRUE(blenderLinkSafe());
  ASSERT_TRUE(markBlenderConfined(0));
  EXPECT_FALSE(fs::is_symlink(marker));
  // Nothing appeared at the link's target, so the mark replaced the link itself and did not write
  // through it.
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
}

TEST_F(SandboxTest, StaleStagingFoldersAreRemoved) {
  namespace fs = std::filesystem;
  const std::string data = blenderDataDir();
  auto make = [&](const std::string& name, std::chrono::minutes age, bool folder) {
    std::string path = data + "/" + name;
    if (folder) {
      fs::create_directories(path + "/inner");
    } else {
      std::ofstream(path) << "x";
    }
    // The age is set last because creating the inner folder updates the outer folder's
    // modification time, which would make it look new.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  };
  // The cutoff lies between 29 and 31 minutes. Age alone is not enough: a plain file stays, and so
  // does "staged", which lacks the dash of the prefix. The inner folder makes the removal deal
  // with a folder that is not empty.
  make("stage-old", 31min, true);
  make("stage-young", 29min, true);
  make("stage-file", 60min, false);
  make("staged", 60min, true);
  cleanStaleBlenderStages();
  EXPECT_FALSE(fs::exists(data + "/stage-old"));
  for (const char* kept : {"stage-young", "stage-file", "staged"}) EXPECT_TRUE(fs::exists(data + "/" + kept)) << kept;
}

TEST_F(SandboxTest, UnconfinedNoticeIsToldOncePerReason) {
  blenderConfined = false;
  EXPECT_FALSE(takeBlenderUnconfinedNotice());
  setBlenderUnconfinedReason("it failed: launch: boom");
  auto first = takeBlenderUnconfinedNotice();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "Note: Blender is running without its sandbox (it failed: launch: boom), so Python run in Blender can read "
            "and change the user's files and reach the network.");
  EXPECT_FALSE(takeBlenderUnconfinedNotice());

  // Another session adopting the unconfined Blender while the latch holds hears it once too.
  resetBlenderUnconfinedNoticesForTesting();
  // The word answers the switch without a fetch. No reason is set by hand this time, so the notice
  // must find its own in the latch.
  base::env::set("KAVRINO_BLENDER_SANDBOX", "on");
  latchBlenderSandboxFallback("launch", "boom");
  auto adopted = takeBlenderUnconfinedNotice();
  ASSERT_TRUE(adopted);
  // The text goes on to a retry time that depends on the clock, so only the part before it is
  // compared.
  EXPECT_NE(adopted->find("it failed here recently (launch); retried after "), std::string::npos) << *adopted;
  EXPECT_FALSE(takeBlenderUnconfinedNotice());
  // An off word: the user chose it, nothing to tell.
  resetBlenderUnconfinedNoticesForTesting();
  // The latch from above is still in force, yet an off word outranks it: the user's own choice
  // yields no notice.
  base::env::set("KAVRINO_BLENDER_SANDBOX", "off");
  EXPECT_FALSE(takeBlenderUnconfinedNotice());
  EXPECT_FALSE(blenderLaunchDecision("k", "/usr/bin/blender").confine);
  EXPECT_EQ(blenderLaunchDecision("k", "/usr/bin/blender").why, "");
}

// The fetch channel against an asset host on loopback named assets.localhost.
TEST_F(SandboxTest, FetchChannelAnswersOnlyAllowedHostsWithinLimits) {
  // Adds localhost to the allowed domains, which lets names below it, such as assets.localhost,
  // reach the loopback server.
  base::env::set("KAVRINO_BLENDER_FETCH_DOMAINS_FOR_TESTING", "localhost");
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu: "path accept-encoding host"
  LoopbackServer assets([&](base::net::ResponseWriter& w, base::net::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.path + " " + r.headers.get("Accept-Encoding") + " " + r.headers.get("X-Extra"));
    }
    if (r.path == "/ten") return base::net::writeText(w, 200, std::string(9, 'a'));  // 10 bytes with the line end
    if (base::startsWith(r.path, "/hop/")) {
      // /hop/n leads to /hop/n-1 and /hop/0 leads to /ten, so a start at /hop/n takes n + 1
      // redirects: five from /hop/4, six from /hop/5.
      int n = std::stoi(r.path.substr(5));
      w.header().set("Location", n == 0 ? "/ten" : "/hop/" + std::to_string(n - 1));
      return base::net::writeText(w, 302, "moved");
    }
    if (r.path == "/away") {
      w.header().set("Location", "http://127.0.0.1:1/x");
      return base::net::writeText(w, 302, "moved");
    }
    base::net::notFound(w);
  });
  const std::string host = "http://Assets.LOCALHOST:" + std::to_string(assets.port());
  // Letter case and a trailing dot do not change which host a name means, so neither may change
  // the answer.
  EXPECT_TRUE(blenderRobloxHostAllowed("cdn.Assets.localhost."));
  auto fetch = [&](const base::Json& req) { return answerBlenderFetch("POST", "/fetch", base::dumpJson(req)); };

  EXPECT_EQ(answerBlenderFetch("GET", "/fetch", "")["error"], "bad request");
  EXPECT_EQ(answerBlenderFetch("POST", "/fetch/", "{}")["error"], "bad request");
  // rfind with position 0 tests for a prefix; the parser's own message after it is not pinned.
  EXPECT_EQ(answerBlenderFetch("POST", "/fetch", "{")["error"].get<std::string>().rfind("bad json: ", 0), 0u);
  // A domain matches only at a dot, so evillocalhost is not below localhost. A foreign scheme or a
  // missing one gets the same refusal as a wrong host.
  for (const std::string url : {"http://evillocalhost/x", "ftp://assets.localhost/x", "assets.localhost/x"}) {
    EXPECT_EQ(fetch({{"url", url}})["error"], "host not allowed: \"" + url + "\"") << url;
  }
  // A line break inside a value would end the header early and start another one in the outgoing
  // request, so the whole fetch is refused.
  EXPECT_EQ(fetch({{"url", host + "/ten"}, {"headers", {{"X-Extra", "a\r\nb"}}}})["error"], "bad header \"X-Extra\"");

  // The limit is inclusive: a body of 10 bytes passes with max_bytes 10 and fails below with 9.
  // The caller's gzip is replaced by identity on the way out, while X-Extra goes through
  // unchanged.
  auto ok = fetch({{"url", host + "/ten"}, {"max_bytes", 10}, {"headers", {{"Accept-Encoding", "gzip"}, {"X-Extra", "v"}}}});
  EXPECT_EQ(ok["error"], "");
  EXPECT_EQ(ok["status"], 200);
  EXPECT_EQ(ok["reason"], "OK");
  EXPECT_EQ(ok["body"], base::base64Encode("aaaaaaaaa\n"));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "/ten identity v");
  }
  EXPECT_EQ(fetch({{"url", host + "/ten"}, {"max_bytes", 9}})["error"], "asset response exceeds import safety limit");

  // Without follow, the redirect itself is the answer, and its Location is returned for the caller
  // to act on.
  auto unfollowed = fetch({{"url", host + "/hop/0"}});
  EXPECT_EQ(unfollowed["status"], 302);
  EXPECT_EQ(unfollowed["headers"]["Location"], "/ten");
  EXPECT_EQ(fetch({{"url", host + "/hop/4"}, {"follow", true}})["status"], 200);  // five redirects
  EXPECT_EQ(fetch({{"url", host + "/hop/5"}, {"follow", true}})["error"], "too many redirects");
  size_t before;
  {
    std::lock_guard lock(mu);
    before = seen.size();
  }
  EXPECT_EQ(fetch({{"url", host + "/away"}, {"follow", true}})["error"], "redirect to a non-Roblox host \"127.0.0.1\" refused");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), before + 1);  // the refused hop was never asked
  }
}

TEST(BlenderSandboxPure, FetchAnswerTextIsTheRecordsJSON) {
  // The raw bytes include a NUL and bytes that are not valid UTF-8, hence the explicit length of
  // 7. The text must match the generic JSON dump of the same record byte for byte, with the body
  // in base64, including escaped quotes and null headers.
  struct Case {
    const char* record;
    std::string raw;
  } cases[] = {
      {R"({"status":200,"reason":"OK","headers":{"Content-Type":"a\"b","X":"\u00e9"},"body":"","error":""})",
       std::string("ABC\xfb\xff\0z", 7)},
      {R"({"status":0,"reason":"","headers":null,"body":"","error":"host not allowed: \"ftp://x\""})", ""},
  };
  for (const auto& c : cases) {
    auto doc = base::Json::parse(c.record);
    auto want = doc;
    want["body"] = base::base64Encode(c.raw);
    EXPECT_EQ(blenderFetchAnswerText({doc, c.raw}), base::dumpJson(want)) << c.record;
  }
}

TEST_F(SandboxTest, FetchChannelServesRequestsInOrderUntilBlenderHangsUp) {
  auto end = newBlenderRobloxFetchConn();
  ASSERT_TRUE(end);
  const std::string req = "POST /fetch HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  // Both requests go out in one write, so the server must split them by Content-Length and keep
  // the second while it answers the first.
  const std::string two = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n" + req;
  ASSERT_EQ(::write(end->get(), two.data(), two.size()), static_cast<ssize_t>(two.size()));
  std::string got;
  char buf[4096];
  // Answers may arrive in pieces, so reading goes on until the second one's text is seen. A closed
  // connection gives 0 and ends the test instead of looping.
  while (got.find("host not allowed") == std::string::npos) {
    ssize_t n = ::read(end->get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t first = got.find("bad request");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, got.find("host not allowed"));
  // Refusals also travel as 200 with the error inside the JSON; the HTTP status does not carry the
  // outcome of the fetch.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos);
  end->reset();  // the serving task ends on its own; nothing to observe but no crash
}

}  // namespace sandbox_test
}  // namespace kavrino::blender
