/*
 * Drives the upgrade gate, the stamp file and the launch repair against a ManagedRuntime fixture
 * and judges them by return values, the stamp on disk and captured log lines. A gate that opens
 * starts a real background task, so those tests wait for codexAutoUpgradeRunning to drop before
 * the fixture is destroyed. The launch-repair tests reset the repair state first, so that no
 * earlier backoff decides their outcome.
 */
#include "runtimes/codex_auto_upgrade.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/quote.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_launch_repair.h"
#include "runtimes/codex_runtime_test_support.h"

namespace kavrino::runtimes {
namespace codex_auto_upgrade_test {

using testing::LogCapture;
using testing::ManagedRuntime;

// Polls for up to 10 seconds (1000 times 10 ms). A failed ASSERT here returns from this helper
// only; the calling test runs on.
void waitUpgradeIdle() {
  for (int i = 0; i < 1000 && codexAutoUpgradeRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(codexAutoUpgradeRunning());
}

TEST(CodexAutoUpgrade, OnlyExactlyOneSwitchesItOff) {
  for (const char* value : {"1", " 1", "true"}) {
    // A new fixture per value: a stamp left by the start under " 1" would make the round for
    // "true" skip.
    ManagedRuntime rt;
    rt.env.set("KAVRINO_DISABLE_AUTO_UPGRADE", value);
    LogCapture log;
    bool started = startDailyCodexAutoUpgrade();
    EXPECT_EQ(started, std::string(value) != "1") << value;
    EXPECT_EQ(log.has("Disabled via KAVRINO_DISABLE_AUTO_UPGRADE=1"), std::string(value) == "1") << value;
    waitUpgradeIdle();
  }
}

TEST(CodexAutoUpgrade, StampSpacesAttemptsByRuntimeState) {
  // A manual clock keeps each stamp's age exact, however long the earlier rounds took.
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  // ago is subtracted from the clock, so a negative one puts the stamp ahead of it: -1h lies
  // within the 24-hour pause and blocks, while three years ahead exceeds the 15-minute pause and
  // is ignored.
  struct Case {
    bool complete;
    std::chrono::seconds ago;
    bool attempt;
    const char* skipLine;
  } cases[] = {
      {true, std::chrono::hours(23), false, "Skipping (last attempt: "},
      {true, std::chrono::hours(25), true, nullptr},
      {false, std::chrono::minutes(10), false, "Skipping incomplete-runtime repair during 15m0s backoff (last attempt: "},
      {false, std::chrono::minutes(20), true, nullptr},
      {true, -std::chrono::hours(1), false, "Skipping (last attempt: "},
      {false, -std::chrono::hours(24 * 365 * 3), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "complete=" << c.complete << " ago=" << c.ago.count() << "s");
    ManagedRuntime rt;
    if (c.complete) rt.makeComplete();
    auto last = clock.wallNow() - c.ago;
    ASSERT_TRUE(writeAutoUpgradeLastAttempt(codexAutoUpgradeStatePath(), last));
    LogCapture log;
    EXPECT_EQ(startDailyCodexAutoUpgrade(), c.attempt) << log.text();
    if (c.skipLine) {
      EXPECT_TRUE(log.has(std::string(c.skipLine) + base::rfc3339UTC(last) + ")")) << log.text();
    }
    // The stamp is written before the attempt runs.
    auto stamp = readAutoUpgradeLastAttempt(codexAutoUpgradeStatePath());
    ASSERT_TRUE(stamp);
    // A start must have replaced the stamp with the current time; a skip must leave the old one,
    // or repeated checks would keep pushing the next attempt back.
    EXPECT_EQ(base::rfc3339UTC(*stamp), base::rfc3339UTC(c.attempt ? clock.wallNow() : last));
    waitUpgradeIdle();
    if (c.attempt) {
      // The lookup fails and the pinned release is older: nothing to install.
      EXPECT_TRUE(log.has("[CODEX-UPGRADE-AUTO] Background update check finished")) << log.text();
    }
  }
  base::setClockForTesting(nullptr);
}

TEST(CodexAutoUpgrade, StampFile) {
  ManagedRuntime rt;
  std::string path = rt.dir.path() + "/state/stamp.json";
  auto t = base::clock().wallNow();
  ASSERT_TRUE(writeAutoUpgradeLastAttempt(path, t));
  EXPECT_EQ(base::readFile(path).value_or(""), "{\"last_attempt_utc\":\"" + base::rfc3339UTC(t) + "\"}");
  rt.dir.put("state/empty.json", "{\"last_attempt_utc\":\"\"}");
  auto empty = readAutoUpgradeLastAttempt(rt.dir.path() + "/state/empty.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().sysErrno(), ENOENT);
  // 04:04:05.5 less the one-hour offset is 03:04:05.5 UTC; the text form drops the half second.
  EXPECT_EQ(base::rfc3339UTC(*parseRFC3339("2026-01-02T04:04:05.5+01:00")), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(parseRFC3339("2026-01-02 03:04:05Z"));
}

TEST(CodexLaunchRepair, RepairLeavingTheRuntimeIncompleteBacksOffFor15MinutesWithoutWaiting) {
  resetCodexLaunchRepairForTesting();
  ManagedRuntime rt;
  rt.record("rust-v0.160.0", false);
  LogCapture log;
  repairManagedCodexRuntimeBeforeLaunch(rt.P);
  EXPECT_TRUE(log.has("Managed Codex runtime incomplete at \"" + rt.P + "\"; repairing before launch")) << log.text();
  // The pinned fallback is older than the installed release: the update changes nothing.
  EXPECT_TRUE(log.has("[CODEX-UPGRADE] Launch repair finished but the runtime is still incomplete (installed "
                      "rust-v0.160.0)"))
      << log.text();
  // Still incomplete, but within 15 minutes of the first call: the count below stays at 1.
  repairManagedCodexRuntimeBeforeLaunch(rt.P);
  EXPECT_EQ(log.count("repairing before launch"), 1u);
  EXPECT_TRUE(log.has("[CODEX-UPGRADE] Managed Codex runtime incomplete; launch repair in 15m0s backoff"));
  resetCodexLaunchRepairForTesting();
}

// Each call has one reason to stay silent. makeComplete comes last because the first two calls
// need an incomplete runtime, or its completeness would hide whether the switch and the path test
// work.
TEST(CodexLaunchRepair, NothingHappensWhenSwitchedOffCompleteOrNotManaged) {
  resetCodexLaunchRepairForTesting();
  ManagedRuntime rt;
  rt.record("rust-v0.160.0", false);
  LogCapture log;
  rt.env.set("KAVRINO_DISABLE_AUTO_UPGRADE", "1");
  repairManagedCodexRuntimeBeforeLaunch(rt.P);
  rt.env.set("KAVRINO_DISABLE_AUTO_UPGRADE", "0");
  std::string other = rt.dir.put("elsewhere/codex", "#!/bin/sh\n", 0755);
  repairManagedCodexRuntimeBeforeLaunch(other);
  rt.makeComplete();
  repairManagedCodexRuntimeBeforeLaunch(rt.P);
  EXPECT_EQ(log.text(), "");
}

}  // namespace codex_auto_upgrade_test
}  // namespace kavrino::runtimes
