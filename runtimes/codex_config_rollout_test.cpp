#include "runtimes/codex_config_rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/process.h"
#include "mcp/host_settings.h"
#include "runtimes/codex_recovery_for_testing.h"

namespace kavrino::runtimes {
namespace codex_config_rollout_test {

namespace fs = std::filesystem;

// A re-run of this test executable that saves the identifier under KAVRINO_USERDATA and
// prints it.
TEST(CodexRolloutChild, PersistInstallID) {
  if (base::env::get("KAVRINO_ROLLOUT_CHILD") != "1") GTEST_SKIP() << "child process only";
  std::string path = base::env::get("KAVRINO_USERDATA") + "/state/install-bucket-id";
  auto id = persistCodexInstallID(path);
  ASSERT_TRUE(id) << id.error().text();
  std::printf("KAVRINO_ROLLOUT_CHILD=%s\n", id->c_str());
}

class Rollout : public recovery_fixture::RecoveryWorld {
 protected:
  std::string idPath() const { return userData + "/state/install-bucket-id"; }
  const std::string key = "kavrino_test_key";
};

TEST_F(Rollout, EnvironmentForcesEitherWayAndOtherValuesAreIgnored) {
  struct Row {
    const char* value;
    std::string apiKey;
    bool want;
  } rows[] = {
      {" FORCE ", "", true}, {"on", "", true}, {"1", "", true}, {"Off", key, false}, {"false", key, false},
      {"maybe", key, false},  // ignored: no site reading, so off
      {"", key, false},
  };
  for (const auto& r : rows) {
    base::env::set("KAVRINO_CODEX_CONFIG_RECOVERY", r.value);
    EXPECT_EQ(codexConfigRecoveryOn(r.apiKey), r.want) << "'" << r.value << "'";
  }
  // "maybe" leaves the decision to the site.
  base::env::set("KAVRINO_CODEX_CONFIG_RECOVERY", "maybe");
  noteCodexConfigRecoverySitePercent(mcp::codexSpendCheckpointSiteAPIBase(key), "100", base::clock().wallNow());
  EXPECT_TRUE(codexConfigRecoveryOn(key));
  EXPECT_FALSE(codexConfigRecoveryOn("  "));
}

TEST_F(Rollout, SitePercentagesOutsideZeroToHundredOrNotIntegersCountAsOff) {
  const std::string site = mcp::codexSpendCheckpointSiteAPIBase(key);
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  for (const char* raw : {"101", "-5", "50.5", "\"50\"", "", "null"}) {
    noteCodexConfigRecoverySitePercent(site, raw, clock.wallNow());
    EXPECT_FALSE(codexConfigRecoveryOn(key)) << raw;
  }
  noteCodexConfigRecoverySitePercent(site, "100", clock.wallNow());
  EXPECT_TRUE(codexConfigRecoveryOn(key));
  clock.advance(std::chrono::minutes(15));
  EXPECT_TRUE(codexConfigRecoveryOn(key));  // exactly 15 minutes old still counts
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(codexConfigRecoveryOn(key));
  // The bucket decides below 100: bucket b is on for b+1 and off for b.
  int bucket = codexConfigRecoveryBucket();
  noteCodexConfigRecoverySitePercent(site, std::to_string(bucket + 1), clock.wallNow());
  EXPECT_TRUE(codexConfigRecoveryOn(key));
  noteCodexConfigRecoverySitePercent(site, std::to_string(bucket), clock.wallNow());
  EXPECT_FALSE(codexConfigRecoveryOn(key));
  base::setClockForTesting(nullptr);
}

TEST_F(Rollout, BucketsFollowTheIdentifier) {
  write(idPath(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(codexConfigRecoveryBucket(), 25);
  // Installations without a user data folder share one bucket.
  EXPECT_EQ(codexConfigRecoveryBucketFor("no-userdata"), 66);
}

TEST_F(Rollout, IdentifierFileIsKeptWhenValidAndReplacedWhenNot) {
  write(idPath(), "ABCDEF0123456789ABCDEF0123456789\n");
  EXPECT_EQ(codexConfigRecoveryInstallID(), "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(base::readFile(idPath()).value_or(""), "ABCDEF0123456789ABCDEF0123456789\n");  // left unchanged

  resetCodexConfigRolloutForTesting();
  write(idPath(), "0123456789abcde");  // 15 characters
  write(idPath() + ".tmp-1-deadbeef", "leftover");
  std::string id = codexConfigRecoveryInstallID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base::readFile(idPath()).value_or(""), id);
  struct stat st {};
  ASSERT_EQ(::stat(idPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(userData + "/state"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  EXPECT_EQ(codexConfigRecoveryInstallID(), id);  // cached
}

TEST_F(Rollout, HeldLockGivesAPerProcessIdentifier) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  fs::create_directories(userData + "/state");
  auto lock = base::FileLock::tryAcquire(idPath() + ".lock");
  ASSERT_TRUE(lock);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string id = codexConfigRecoveryInstallID();
  done = true;
  mover.join();
  base::setClockForTesting(nullptr);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_FALSE(fs::exists(idPath()));
  EXPECT_NE(takeLog().find("install id not saved (install id lock busy); using a per-process id"), std::string::npos);
}

TEST_F(Rollout, TwoProcessesOnAFreshFolderShareOneIdentifier) {
  auto a = rerun("CodexRolloutChild.PersistInstallID", "KAVRINO_ROLLOUT_CHILD");
  auto b = rerun("CodexRolloutChild.PersistInstallID", "KAVRINO_ROLLOUT_CHILD");
  std::string idA = readMarkedLine(a, "KAVRINO_ROLLOUT_CHILD"), idB = readMarkedLine(b, "KAVRINO_ROLLOUT_CHILD");
  ASSERT_EQ(idA.size(), 32u);
  EXPECT_EQ(idA, idB);
  EXPECT_EQ(codexConfigRecoveryInstallID(), idA);
  struct stat st {};
  ASSERT_EQ(::stat((userData + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(userData + "/state"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace codex_config_rollout_test
}  // namespace kavrino::runtimes
