/*
 * Drives local trackers through the call order of an install and checks the snapshots. Comparing
 * exact JSON text in places also proves which optional keys are left out.
 */
#include "runtimes/codex_install_progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavrino::runtimes {
namespace {

std::string snap(const codexInstallProgressTracker& t) { return base::dumpJson(t.snapshot().first.toJson()); }

TEST(CodexInstallProgress, CountsBytesOverAssetsWithAnUnroundedPercent) {
  codexInstallProgressTracker t;
  EXPECT_EQ(snap(t), R"({"status":"preparing","downloadedBytes":0})");
  t.begin({100, 50});
  t.startAsset(0);
  t.setCurrent(60);
  t.finishAsset();  // credited with its known size, not the bytes seen
  t.startAsset(1);
  t.setCurrent(25);
  auto [s, active] = t.snapshot();
  EXPECT_TRUE(active);
  EXPECT_EQ(s.status, "downloading");
  EXPECT_EQ(s.downloadedBytes, 125);
  EXPECT_EQ(s.totalBytes, 150);
  EXPECT_EQ(s.step, 2);
  EXPECT_EQ(s.steps, 2);
  ASSERT_TRUE(s.hasPercent);
  EXPECT_DOUBLE_EQ(s.percent, 12500.0 / 150.0);

  // These statuses have no percent although the total of 150 is still known.
  for (const char* status : {"retrying", "verifying", "installing"}) {
    t.setStatus(status);
    EXPECT_FALSE(t.snapshot().first.hasPercent) << status;
  }
  // Sets the status back to downloading, so the percent returns; 100 finished plus 500 current
  // over 150 would be 400 without the cap.
  t.restartAsset();
  t.setCurrent(500);  // beyond the announced total
  EXPECT_EQ(t.snapshot().first.percent, 100);
  t.end();
  EXPECT_EQ(snap(t), R"({"status":"preparing","downloadedBytes":0})");
}

TEST(CodexInstallProgress, UnknownSizesAreFilledOnceAndCreditedByBytesSeen) {
  codexInstallProgressTracker t;
  t.begin({100, 0});
  t.startAsset(0);
  t.noteAssetSize(70);  // known sizes are never changed this way
  t.setCurrent(40);
  // The second size is unknown, so percent and totalBytes are both missing.
  EXPECT_EQ(snap(t), R"({"status":"downloading","downloadedBytes":40,"step":1,"steps":2})");
  t.finishAsset();
  t.startAsset(1);
  t.setCurrent(30);  // a resumed download starts at its offset
  t.noteAssetSize(60);
  // 100 credited plus 30 current is 130, and 130 of 160 is 81.25.
  EXPECT_EQ(snap(t), R"({"status":"downloading","percent":81.25,"downloadedBytes":130,"totalBytes":160,"step":2,"steps":2})");

  // A second begin clears the earlier counts, so 33 stands alone below.
  t.begin({0});
  t.startAsset(0);
  t.setCurrent(33);
  t.finishAsset();
  EXPECT_EQ(t.snapshot().first.downloadedBytes, 33);
  t.setAssetSize(10);
  EXPECT_EQ(t.snapshot().first.totalBytes, 10);
}

}  // namespace
}  // namespace kavrino::runtimes
