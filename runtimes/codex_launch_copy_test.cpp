/*
 * Stages real files in temporary folders and judges prepareCodexLaunchBinaryForCodeMode and
 * markCodexRuntimeCopy by their return value, what is left on disk and what was logged.
 * ManagedRuntime supplies the canonical executable and host. Inode numbers tell a kept copy from a
 * replaced one, because a copy renamed onto its destination brings a new inode.
 */
#include "runtimes/codex_launch_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/testing_eventually.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_runtime_test_support.h"

namespace kavrino::runtimes {
namespace codex_launch_copy_test {

using testing::LogCapture;
using testing::ManagedRuntime;
using testing::TempDir;

// Gives 0 when stat fails, so two missing files would compare equal; the tests check that the file
// exists before they rely on this.
ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(CodexLaunchCopy, CompleteRuntimeRunsFromItsCopyAndASecondLaunchCopiesNothing) {
  ManagedRuntime rt;
  rt.makeComplete("host-complete");
  auto [launch, codeMode] = prepareCodexLaunchBinaryForCodeMode(rt.P);
  std::string folder = *codexRuntimeCopyDir(rt.P);
  EXPECT_EQ(launch, folder + "/codex");
  EXPECT_TRUE(codeMode);
  EXPECT_TRUE(base::startsWith(base::baseName(folder), "0.160.0-"));
  EXPECT_EQ(base::readFile(folder + "/codex-code-mode-host").value_or(""), "host-complete");
  EXPECT_EQ(base::readFile(folder + "/.kavrino-runtime-copy").value_or(""), kCodexRuntimeCopyMarker);
  // The time is compared down to the nanosecond because the next launch decides by size and
  // modification time whether to copy again.
  struct stat src {}, dst {};
  ASSERT_EQ(::stat(rt.P.c_str(), &src), 0);
  ASSERT_EQ(::stat(launch.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, src.st_mode & 0777);
  EXPECT_EQ(dst.st_mtim.tv_nsec, src.st_mtim.tv_nsec);
  EXPECT_EQ(dst.st_mtim.tv_sec, src.st_mtim.tv_sec);

  ino_t first = inodeOf(launch), firstHost = inodeOf(folder + "/codex-code-mode-host");
  auto again = prepareCodexLaunchBinaryForCodeMode(rt.P);
  EXPECT_EQ(again, std::make_pair(launch, true));
  EXPECT_EQ(inodeOf(launch), first) << "nothing copied the second time";
  EXPECT_EQ(inodeOf(folder + "/codex-code-mode-host"), firstHost);
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(base::startsWith(e.path().filename().string(), ".codex-runtime-")) << "no temporary left";
  }
}

TEST(CodexLaunchCopy, MissingHostLaunchesTheCopyWithCodeModeOffAndDropsAnOldHostCopy) {
  ManagedRuntime rt;
  rt.env.set("KAVRINO_DISABLE_AUTO_UPGRADE", "1");  // the background repair only logs
  rt.record("rust-v0.160.0", false);
  std::string folder = *codexRuntimeCopyDir(rt.P);
  // put takes a path relative to the temporary folder, so the folder's own path and the slash
  // after it (size() + 1) are cut off the absolute one.
  rt.dir.put(folder.substr(rt.dir.path().size() + 1) + "/codex-code-mode-host", "stale host", 0755);
  LogCapture log;
  auto [launch, codeMode] = prepareCodexLaunchBinaryForCodeMode(rt.P);
  EXPECT_EQ(launch, folder + "/codex");
  EXPECT_FALSE(codeMode);
  EXPECT_FALSE(std::filesystem::exists(folder + "/codex-code-mode-host"));
  // The message may be logged after the launch has returned, so the test polls for it before
  // checking its full text.
  base::eventually([&] { return log.has("scheduling background repair"); });
  EXPECT_TRUE(log.has("[CODEX-UPGRADE-AUTO] Managed Codex runtime incomplete at \"" + rt.P +
                      "\"; scheduling background repair"))
      << log.text();
}

TEST(CodexLaunchCopy, HostReplacedWhileStagingDropsTheHostCopy) {
  ManagedRuntime rt;
  rt.makeComplete("host-stage");
  std::string hostCopy;
  // The hook swaps the canonical host after it was copied but before the pair is checked. It
  // captures rt by reference, so it is cleared right after the launch; otherwise a later test
  // would call into a destroyed object.
  afterCodexHostStagedForTesting = [&] { rt.writeHost("host-stage-replaced"); };
  LogCapture log;
  auto [launch, codeMode] = prepareCodexLaunchBinaryForCodeMode(rt.P);
  afterCodexHostStagedForTesting = nullptr;
  EXPECT_FALSE(codeMode);
  EXPECT_FALSE(std::filesystem::exists(codexCodeModeHostPath(launch)));
  EXPECT_TRUE(log.has("Codex runtime changed while staging; launching without the code-mode host"));
}

TEST(CodexLaunchCopy, CodexOutsideTheManagedFolderRunsInPlace) {
  ManagedRuntime rt;
  TempDir other;
  std::string onPath = other.put("bin/codex", "#!/bin/sh\n", 0755);
  // The path comes back unchanged with code mode on, and the absent runtime folder below shows
  // that nothing was staged.
  EXPECT_EQ(prepareCodexLaunchBinaryForCodeMode(onPath), std::make_pair(onPath, true));
  EXPECT_FALSE(std::filesystem::exists(rt.userData + "/codex/runtime"));
}

TEST(CodexLaunchCopy, MarkerIsRewrittenOnlyWhenItDiffers) {
  TempDir dir;
  std::string marker = dir.put("copy/.kavrino-runtime-copy", "something else");
  markCodexRuntimeCopy(dir.path() + "/copy");
  EXPECT_EQ(base::readFile(marker).value_or(""), kCodexRuntimeCopyMarker);
  ino_t inode = inodeOf(marker);
  markCodexRuntimeCopy(dir.path() + "/copy");
  EXPECT_EQ(inodeOf(marker), inode);
}

}  // namespace codex_launch_copy_test
}  // namespace kavrino::runtimes
