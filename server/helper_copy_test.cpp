/*
 * Checks the helper copy against real files in temporary folders: when a copy counts as stale, how
 * it is replaced, and how an `mcp` run is handed over to it. The first tests call the comparison
 * and the copy step directly, the next ones go through ensureKavrinoMCPHelperCopy and
 * refreshStaleHelperCopy, and the last group runs a shell script in place of the executable.
 * Unchanged files are recognised by an old modification time that a rewrite would replace, and
 * leftover temporary files by listing the folder. The signal test sends SIGINT to the test process
 * itself, so it relies on runMCPThroughHelper having its handler in place.
 */
#include "server/helper_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/file_tag.h"
#include "server/fakes_test.h"

namespace kavrino::server {
namespace helper_copy_test {

using namespace testing_support;
using namespace std::chrono_literals;

// Permission bits only, without the file type. A failed stat leaves the zeroed struct, so a
// missing file gives 0 and cannot pass for 0755.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Sets both the access and the modification time to second 1000000000, far enough in the past that
// a later rewrite is certain to show a different time.
void setOldMtime(const std::string& path) {
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(HelperRefresh, NeedsRefreshTable) {
  TempDir dir;
  const std::string src = dir / "kavrino-ruroz";
  writeFile(src, "ABCDEFGH");
  struct Case {
    std::string name;
    std::optional<std::string> target;  // none: missing
    bool needs;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"other size", "ABC", true},
      {"same size, other bytes", "ABCDEFGX", true},
      {"identical", "ABCDEFGH", false},
  };
  for (const auto& c : cases) {
    // The index in the table names the target (t-0, t-1 and so on), so no case sees a file left by
    // an earlier one and "missing" really has no file.
    const std::string dst = dir / ("t-" + std::to_string(&c - cases));
    if (c.target) writeFile(dst, *c.target);
    auto got = helperExecutableNeedsRefresh(src, dst);
    EXPECT_EQ(got.needsRefresh, c.needs) << c.name;
    EXPECT_FALSE(got.error) << c.name;
  }
  auto noSource = helperExecutableNeedsRefresh(dir / "absent", src);
  // An unreadable source reports both needsRefresh and an error, so a caller has to look at the
  // error before acting on needsRefresh.
  EXPECT_TRUE(noSource.needsRefresh);
  ASSERT_TRUE(noSource.error);
  EXPECT_EQ(noSource.error->text(), "stat " + dir / "absent" + ": No such file or directory");
}

// The copy carries a record of what it was made from so that a start need not read both
// files; no change to either file may pass for the copied state.
TEST(HelperRefresh, StoredRecordNeverHidesAChange) {
  TempDir dir;
  const std::string src = dir / "kavrino-ruroz";
  const std::string dst = dir / "kavrino-ruroz-helper";
  writeFile(src, "ABCDEFGH");
  ASSERT_TRUE(copyExecutable(src, dst));
  // Kept to compare with the record after the source is rebuilt further down.
  const auto recorded = platform::readFileTag(dst, "kavrino.helper-copy");
  if (!recorded) GTEST_SKIP() << "this file system keeps no extended attributes";
  auto needs = [&] {
    auto got = helperExecutableNeedsRefresh(src, dst);
    EXPECT_FALSE(got.error);
    return got.needsRefresh;
  };
  EXPECT_FALSE(needs());

  // The executable rewritten in place, same size, its modification time put back.
  struct timespec times[2] = {mtimeOf(src), mtimeOf(src)};
  // Size (8 bytes) and modification time both match the recorded state again, so a check resting
  // on these two alone would miss the changed last byte.
  writeFile(src, "ABCDEFGX");
  ::utimensat(AT_FDCWD, src.c_str(), times, 0);
  EXPECT_TRUE(needs());

  // Rebuilt with the same bytes as a new file: equal, and recorded for the next start.
  ::unlink(src.c_str());
  writeFile(src, "ABCDEFGH");
  EXPECT_FALSE(needs());
  // The comparison is not read-only: finding equal bytes under an outdated record, it stored a new
  // one on the copy.
  EXPECT_NE(platform::readFileTag(dst, "kavrino.helper-copy"), recorded);
  EXPECT_FALSE(needs());

  // The copy rewritten.
  writeFile(dst, "ABCDEFGZ");
  // Still 8 bytes long, so the size cannot give the change away.
  EXPECT_TRUE(needs());
}

TEST(CopyExecutable, WholeCopyOrNothing) {
  TempDir dir;
  const std::string src = dir / "kavrino-ruroz";
  const std::string dst = dir / "kavrino-ruroz-helper";
  std::string big(3 << 20, 'x');
  // Marks every 4099th byte of the 3 MiB with the low byte of its offset: 0, then 3 (4099), then 6
  // (8198). Blocks that were dropped, repeated or swapped during the copy would therefore not
  // compare equal.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  writeFile(src, big);
  ASSERT_TRUE(copyExecutable(src, dst));
  EXPECT_EQ(readWhole(dst), big);
  EXPECT_EQ(modeOf(dst), 0755u);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"kavrino-ruroz", "kavrino-ruroz-helper"}));

  // A source that cannot be read through leaves the old target and no temporary file.
  writeFile(dst, "old");
  ::mkdir((dir / "folder").c_str(), 0755);
  // A folder can be opened for reading but not read, so the failure comes at the read step, after
  // the open has succeeded.
  auto failed = copyExecutable(dir / "folder", dst);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read " + dir / "folder" + ": Is a directory");
  EXPECT_EQ(readWhole(dst), "old");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "kavrino-ruroz", "kavrino-ruroz-helper"}));

  EXPECT_FALSE(copyExecutable(dir / "absent", dst));
  EXPECT_FALSE(copyExecutable(src, dir / "no/such/folder/helper"));
}

TEST(EnsureHelperCopy, CreatesRefreshesOrLeavesAlone) {
  TempDir dir;
  const std::string exe = dir / "kavrino-ruroz";
  const std::string helper = dir / "kavrino-ruroz-helper";
  writeFile(exe, "binary-v2");

  // The spaces around the path must be trimmed, or the helper would not land beside the
  // executable.
  ensureKavrinoMCPHelperCopy("  " + exe + " ");
  EXPECT_EQ(readWhole(helper), "binary-v2");
  EXPECT_EQ(modeOf(helper), 0755u);

  writeFile(helper, "binary-v1");
  ensureKavrinoMCPHelperCopy(exe);
  EXPECT_EQ(readWhole(helper), "binary-v2");

  // An identical copy is not rewritten.
  setOldMtime(helper);
  ensureKavrinoMCPHelperCopy(exe);
  // A new copy would arrive by rename with a current time, so the old second shows that nothing
  // was written.
  EXPECT_EQ(mtimeOf(helper).tv_sec, 1000000000);

  // Run from the helper copy itself: nothing to do.
  writeFile(helper, "binary-v0");
  // The contents differ from the executable's on purpose: a mistaken refresh would turn them into
  // "binary-v2".
  ensureKavrinoMCPHelperCopy(helper);
  EXPECT_EQ(readWhole(helper), "binary-v0");
  ensureKavrinoMCPHelperCopy("");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"kavrino-ruroz", "kavrino-ruroz-helper"}));
}

TEST(EnsureHelperCopy, FolderInTheWayIsLogged) {
  TempDir dir;
  const std::string exe = dir / "kavrino-ruroz";
  writeFile(exe, "binary");
  // A file cannot be renamed over a folder, so the copy gets as far as its last step and fails
  // there. The listing below then shows that the temporary file was removed.
  ASSERT_EQ(::mkdir((dir / "kavrino-ruroz-helper").c_str(), 0755), 0);
  writeFile(dir / "kavrino-ruroz-helper/keep", "x");
  LogCapture log;
  ensureKavrinoMCPHelperCopy(exe);
  EXPECT_TRUE(log.has("[MCP AUTO] could not create helper copy: rename ")) << log.text();
  EXPECT_EQ(readWhole(dir / "kavrino-ruroz-helper/keep"), "x");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"kavrino-ruroz", "kavrino-ruroz-helper"}));
}

TEST(RefreshAtStart, OnlyAnExistingStaleCopy) {
  TempDir dir;
  const std::string exe = dir / "kavrino-ruroz";
  const std::string helper = dir / "kavrino-ruroz-helper";
  writeFile(exe, "binary-v2");
  LogCapture log;

  refreshStaleHelperCopy(exe);
  // With no helper copy present the start-up path leaves the folder as it was, unlike
  // ensureKavrinoMCPHelperCopy.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"kavrino-ruroz"});

  writeFile(helper, "binary-v1");
  refreshStaleHelperCopy(exe);
  EXPECT_EQ(readWhole(helper), "binary-v2");
  EXPECT_TRUE(log.has("[helper] replacing stale helper copy " + helper));

  setOldMtime(helper);
  refreshStaleHelperCopy(exe);
  EXPECT_EQ(mtimeOf(helper).tv_sec, 1000000000);

  writeFile(helper, "binary-v1");
  refreshStaleHelperCopy(helper);
  EXPECT_EQ(readWhole(helper), "binary-v1");
}

// A stand-in executable: records how it ran, then acts on its second argument.
const char* kScript = R"(#!/bin/sh
here=$(dirname "$0")
echo "$(pwd -P) $0 $*" > "$here/ran"
case "$2" in
  exit3) exit 3 ;;
  ok) exit 0 ;;
  selfterm) kill -TERM $$; sleep 5 ;;
  waitint)
    trap 'echo int > "$here/got"; exit 7' INT
    : > "$here/started"
    i=0
    while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
    exit 99 ;;
esac
exit 50
)";

// Puts the script where the executable would be; the hand-over copies it to the helper path and
// runs it from there.
class HandOverTest : public testing::Test {
 protected:
  void SetUp() override {
    // The script prints its folder with `pwd -P`, which resolves symbolic links, so the expected
    // path must be resolved too.
    dir_ = std::filesystem::canonical(dir.path).string();
    writeFile(exe(), kScript);
    ::chmod(exe().c_str(), 0755);
  }
  std::string exe() const { return dir_ + "/kavrino-ruroz"; }
  std::string helper() const { return dir_ + "/kavrino-ruroz-helper"; }

  TempDir dir;
  std::string dir_;
};

TEST_F(HandOverTest, ExitStatusOfTheHelper) {
  // The mode is the script's second argument, after "mcp". A helper ended by a signal has no exit
  // code of its own and is reported as 255.
  const std::pair<std::string, int> cases[] = {{"ok", 0}, {"exit3", 3}, {"selfterm", 255}};
  for (const auto& [mode, want] : cases) {
    auto status = runMCPThroughHelper(exe(), {"mcp", mode, "--kavrino-external-mcp"});
    ASSERT_TRUE(status) << mode;
    EXPECT_EQ(*status, want) << mode;
    // The helper copy ran, in its own folder, with every argument.
    EXPECT_EQ(readWhole(dir_ + "/ran"), dir_ + " " + helper() + " mcp " + mode + " --kavrino-external-mcp\n");
  }
  EXPECT_EQ(modeOf(helper()), 0755u);
}

TEST_F(HandOverTest, SignalsReachTheHelper) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  std::thread sender([&] {
    // The script creates "started" only after setting its trap, so the signal cannot arrive too
    // early. The wait ends after 2000 steps of 5 ms, about 10 seconds, and the signal is then sent
    // anyway.
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ + "/started"); ++i) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), SIGINT);
  });
  auto status = runMCPThroughHelper(exe(), {"mcp", "waitint"});
  sender.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(readWhole(dir_ + "/got"), "int\n");
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  // The hand-over must put back the earlier SIGINT handling once the helper has ended.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(HandOverTest, RunsInPlaceWhenItCannot) {
  // From the helper copy itself.
  writeFile(helper(), kScript);
  ::chmod(helper().c_str(), 0755);
  EXPECT_FALSE(runMCPThroughHelper(helper(), {"mcp", "ok"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));

  // A helper copy that cannot be started (identical, so it is kept, but not executable).
  ::chmod(helper().c_str(), 0644);
  LogCapture log;
  // With no execute bit set at all, even root is refused, so the result does not depend on who
  // runs the test.
  EXPECT_FALSE(runMCPThroughHelper(exe(), {"mcp", "ok"}));
  EXPECT_TRUE(
      log.has("[MCP] helper redirect failed to start, running in place: fork/exec " + helper() + ": Permission denied"))
      << log.text();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

}  // namespace
}  // namespace kavrino::server
