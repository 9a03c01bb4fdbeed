/*
 * Checks the switch against a scripted site, a manual clock and a temporary user data folder, so
 * neither network nor real time decides a result. The fixture installs the site's function as the
 * fetch, and each test triggers a refresher by asking for the switch or waiting for it. Holding a
 * fetch keeps the refresher at a known point while the test looks at the state before an answer,
 * stops it or cancels a wait. The table and the fetch function are shared by the process, so the
 * fixture resets both around each test.
 */
#include "codex/first_output_switch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "mcp/host_settings.h"
#include "session/session.h"

namespace kavrino::codex {
namespace first_output_switch_test {

using namespace std::chrono_literals;
using Set = firstOutputDisabledSet;

constexpr const char* kEnv = "KAVRINO_HELPER_FIRST_OUTPUT_DISABLED";
const std::string kKey = "kav_test_key";

// A scripted site: answers from a list (the last one repeats), counts the fetches, and can
// hold a fetch until released.
struct ScriptedSite {
  std::mutex mu;
  std::condition_variable cv;
  // Must hold at least one answer before the first fetch, since the index is capped at size() - 1.
  // Tests fill it before anything starts a refresher.
  std::vector<std::optional<std::string>> answers;
  int fetches = 0;
  bool holding = false;

  FirstOutputSwitchFetch fn() {
    return [this](const std::string&) -> std::optional<std::string> {
      std::unique_lock lock(mu);
      // Chosen before the count goes up: with two answers, fetches 1, 2 and 3 get indexes 0, 1 and
      // 1.
      size_t i = std::min<size_t>(fetches, answers.size() - 1);
      ++fetches;
      // Announced before the hold, so waitFetches can see a fetch that is still stuck; it counts
      // fetches begun, not finished.
      cv.notify_all();
      cv.wait(lock, [&] { return !holding; });
      return answers[i];
    };
  }
  void waitFetches(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fetches >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    holding = false;
    cv.notify_all();
  }
};

class FirstOutputSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/first-output-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("KAVRINO_USERDATA", dir_);
    base::env::unset(kEnv);
    base::setClockForTesting(&clock_);
    resetFirstOutputSwitchForTesting();
    // Long enough that a test sees a single fetch unless it shortens the period. The refresher
    // sleeps in real time, so advancing the manual clock ages a confirmation without causing a
    // fetch.
    setFirstOutputSwitchRefreshPeriodForTesting(1h);
    previous_ = setFetchRemoteFirstOutputSwitch(site_.fn());
  }
  void TearDown() override {
    // Must come first: the reset waits for the refreshers, and one held in the site's function
    // could not end. The reset in turn precedes the loss of site_, which that function uses
    // through its captured pointer.
    site_.release();
    resetFirstOutputSwitchForTesting();
    setFetchRemoteFirstOutputSwitch(previous_);
    setFirstOutputSwitchRefreshPeriodForTesting(300s);
    base::setClockForTesting(nullptr);
    base::env::unset("KAVRINO_USERDATA");
    base::env::unset(kEnv);
    std::filesystem::remove_all(dir_);
  }
  std::string siteBase() const { return mcp::codexSpendCheckpointSiteAPIBase(kKey); }

  std::string dir_;
  base::ManualClock clock_;
  ScriptedSite site_;
  FirstOutputSwitchFetch previous_;
};

TEST(FirstOutputSwitchParse, Words) {
  const struct {
    const char* text;
    Set want;
  } cases[] = {
      {"", {}},
      {"timeline", {false, false, true}},
      {"off", {}},
      {"0", {}},
      {" Stream ,TIMELINE", {true, false, true}},
      {"stream,  ALL  ", Set::all()},
      {"*", Set::all()},
      {"yes", Set::all()},
      {"startup,,bogus", {false, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFirstOutputDisabled(c.text), c.want) << c.text;
}

TEST(FirstOutputSwitchParse, ConfigKey) {
  EXPECT_EQ(firstOutputDisabledFromConfig(base::Json::object()), "");
  EXPECT_EQ(firstOutputDisabledFromConfig(base::Json::parse(R"({"helper_first_output_disabled":null})")), "");
  EXPECT_EQ(firstOutputDisabledFromConfig(base::Json::parse(R"({"helper_first_output_disabled":"stream"})")),
            "stream");
  EXPECT_EQ(firstOutputDisabledFromConfig(base::Json::parse(R"({"helper_first_output_disabled":true})")),
            std::nullopt);
}

TEST_F(FirstOutputSwitch, EnvironmentWinsAndNeedsNoSite) {
  site_.answers = {"stream,startup,timeline"};
  // Set but empty still overrides the site and disables nothing.
  base::env::set(kEnv, "");
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set{});
  base::env::set(kEnv, "timeline");
  EXPECT_EQ(firstOutputDisabledNow(kKey), (Set{false, false, true}));
  waitFirstOutputSwitch(kKey, 1h);  // returns at once
  EXPECT_TRUE(firstOutputSwitchSitesForTesting().empty());
}

TEST_F(FirstOutputSwitch, NoKeyDisablesAllWithoutAnEntry) {
  site_.answers = {""};
  EXPECT_EQ(firstOutputDisabledNow("  "), Set::all());
  EXPECT_TRUE(firstOutputSwitchSitesForTesting().empty());
}

TEST_F(FirstOutputSwitch, SiteAnswerAppliesWhileFreshAndIsCached) {
  site_.answers = {"STREAM, timeline", std::nullopt};
  // Keeps the answer back, so the first read surely happens before any confirmation.
  site_.holding = true;
  // The first prompt does not wait for the site: all off until it confirms.
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set::all());
  site_.release();
  waitFirstOutputSwitch(kKey, 1h);
  EXPECT_EQ(firstOutputDisabledNow(kKey), (Set{true, false, true}));

  const std::string path = firstOutputSwitchCachePath();
  EXPECT_EQ(path, dir_ + "/state/helper-first-output-switch.json");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = loadFirstOutputSwitchAt(siteBase());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->disabledText, "STREAM, timeline");
  EXPECT_EQ(rec->at, clock_.wallNow());
  EXPECT_FALSE(loadFirstOutputSwitchAt(siteBase() + "/other"));

  // The limit is inclusive: fresh at 900 s, stale at 901 s.
  clock_.advance(900s);
  EXPECT_EQ(firstOutputDisabledNow(kKey), (Set{true, false, true}));
  clock_.advance(1s);  // unconfirmed for more than 15 minutes
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set::all());
}

TEST_F(FirstOutputSwitch, EmptyAnswerConfirmsNothingDisabled) {
  site_.answers = {""};
  waitFirstOutputSwitch(kKey, 1h);
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set{});
}

TEST_F(FirstOutputSwitch, RestartUsesTheCacheOfTheSameSiteWhileFresh) {
  site_.answers = {std::nullopt};  // the site is down
  // Saved before the first lookup, because the file is read only when the entry is created.
  ASSERT_TRUE(saveFirstOutputSwitch(siteBase(), "startup", clock_.wallNow() - 600s));
  waitFirstOutputSwitch(kKey, 1h);
  EXPECT_EQ(firstOutputDisabledNow(kKey), (Set{false, true, false}));
  // 600 s old when loaded plus 301 s makes 901 s, just past the limit.
  clock_.advance(301s);
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set::all());

  // Forgets the entry, so the next lookup reads the file again and meets a record for another
  // site.
  resetFirstOutputSwitchForTesting();
  ASSERT_TRUE(saveFirstOutputSwitch("https://elsewhere.example", "", clock_.wallNow()));
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set::all());
}

TEST_F(FirstOutputSwitch, FailedRefreshKeepsTheLastConfirmation) {
  site_.answers = {"stream", std::nullopt};
  setFirstOutputSwitchRefreshPeriodForTesting(1ms);
  (void)firstOutputDisabledNow(kKey);
  // When the fourth fetch begins, the first three have been handled: one "stream" and two
  // failures.
  site_.waitFetches(4);
  EXPECT_EQ(firstOutputDisabledNow(kKey), (Set{true, false, false}));
  EXPECT_EQ(firstOutputSwitchSitesForTesting(), std::vector<std::string>{siteBase()});
}

TEST_F(FirstOutputSwitch, StopWhileAFetchStallsDropsItsAnswerAndForbidsNewRefreshers) {
  site_.answers = {""};
  site_.holding = true;
  (void)firstOutputDisabledNow(kKey);
  site_.waitFetches(1);
  // The fetch is held, so the refresher cannot end within 20 ms.
  EXPECT_FALSE(stopFirstOutputSwitchRefreshers(20ms, true));
  site_.release();
  EXPECT_TRUE(stopFirstOutputSwitchRefreshers(1h, true));
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set::all());  // the late answer was dropped
  EXPECT_FALSE(loadFirstOutputSwitchAt(siteBase()));
  waitFirstOutputSwitch(kKey, 1h);  // the stopped refresher counts as finished

  (void)firstOutputDisabledNow("kav_other_key");
  (void)firstOutputDisabledNow(kKey);
  // Neither lookup above may start a refresher, so the count stays at the one stalled fetch.
  std::lock_guard lock(site_.mu);
  EXPECT_EQ(site_.fetches, 1);
}

TEST_F(FirstOutputSwitch, WaitEndsOnCancel) {
  site_.answers = {""};
  site_.holding = true;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread t([&] {
    // The fetch has begun and is held, so only the cancel can end the wait before its hour. The
    // cancel may even come before the callback is registered; the wait also checks done() itself.
    site_.waitFetches(1);
    ctx->cancel();
  });
  waitFirstOutputSwitch(kKey, 1h, ctx);
  t.join();
  EXPECT_EQ(firstOutputDisabledNow(kKey), Set::all());
}

TEST_F(FirstOutputSwitch, SessionSnapshotFreezesTheFlags) {
  site_.answers = {"timeline"};
  session::ClaudeSession s;
  s.apiKey = kKey;
  waitFirstOutputSwitch(kKey, 1h);
  auto snap = snapshotFirstOutputSwitch(s);
  EXPECT_TRUE(snap.stream);
  EXPECT_TRUE(snap.startup);
  EXPECT_FALSE(snap.timeline);
  clock_.advance(1h);  // stale now, but the prompt keeps its snapshot
  auto cur = currentFirstOutputSwitch(s);
  EXPECT_TRUE(cur.stream && cur.startup && !cur.timeline);
}

}  // namespace first_output_switch_test
}  // namespace kavrino::codex
