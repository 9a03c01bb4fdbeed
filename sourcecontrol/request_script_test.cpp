/*
 * Exercises what happens to a script's local file when a chat asks for the script again: whether
 * to write, keep the edits or back them up first, where a backup lands, and which old backups go.
 * The tests work on real files below the fixture's temporary folder and make scripts known under
 * the session "req". The decision test is one long sequence, since the answer depends on what
 * earlier calls in the same session have recorded.
 */
#include "sourcecontrol/request_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_write.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

namespace fs = std::filesystem;

class RequestScriptTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    work_ = dir_ + "/kavrino-src/42";
  }
  // Mappings and kept digests are held per session, not in the fixture, so they would leak into
  // the next test that uses "req" unless dropped here.
  void TearDown() override {
    removeScriptMappingsForSession("req");
    forgetRequestScriptKeptForSession("req");
    TempDirTest::TearDown();
  }
  std::string work_;
};

TEST_F(RequestScriptTest, DecisionsFollowTheChatsBaselineAndTheKeptDigest) {
  const std::string path = "game.Workspace.Door";
  std::string file = work_ + "/src/Workspace/Door.server.lua";
  auto decide = [&](const std::string& studio) {
    return requestScriptLocalEditDecision("req", file, path, studio).decision;
  };
  EXPECT_EQ(decide("v1"), requestScriptWrite);  // no file
  ASSERT_TRUE(writeScriptToLocalFile("req", work_, path, "Script", "v1"));
  EXPECT_EQ(decide("v1"), requestScriptWrite);  // equal to Studio
  // The placeholder header is left out of the comparison, so a file holding it plus "v1" still
  // counts as equal to Studio's "v1".
  write(file, std::string(newScriptPlaceholderText) + "v1");
  EXPECT_EQ(decide("v1"), requestScriptWrite);  // equal below the placeholder

  // The first answer for an edited file is to keep it, and the call itself remembers the digest of
  // "my edit". The same question with the same bytes then gets backup-and-write, while a further
  // edit changes the digest and starts over with keep.
  write(file, "my edit");
  EXPECT_EQ(decide("v1"), requestScriptKeepEdits);
  EXPECT_EQ(decide("v1"), requestScriptBackupAndWrite);  // asked again, file untouched
  write(file, "my edit, more");
  EXPECT_EQ(decide("v1"), requestScriptKeepEdits);
  // The remembered digest is of the local file, so new text in Studio does not bring the keep
  // answer back.
  EXPECT_EQ(decide("someone else's v2"), requestScriptBackupAndWrite);

  // A file shared with another script of the chat has no own baseline.
  ScriptMapping other;
  other.LocalPath = file;
  upsertScriptMapping("req", "game.Workspace.Twin", other);
  // Without this the kept digest from above could explain the result. With it, backup-and-write on
  // a first ask must come from the sharing.
  forgetRequestScriptKept("req", path);
  EXPECT_EQ(decide("v1"), requestScriptBackupAndWrite);

  // A link at the mirror path is no file; a parent that is a file is absent too.
  fs::remove(file);
  write(dir_ + "/target.txt", "secret");
  fs::create_symlink(dir_ + "/target.txt", file);
  // Following the link would find "secret", which differs from "v1", so the write decision and
  // localExists being false show that the link was not followed.
  auto linked = requestScriptLocalEditDecision("req", file, path, "v1");
  EXPECT_EQ(linked.decision, requestScriptWrite);
  EXPECT_FALSE(linked.localExists);
  EXPECT_EQ(requestScriptLocalEditDecision("req", dir_ + "/target.txt/x.lua", path, "v1").decision, requestScriptWrite);
  ::mkfifo((work_ + "/src/Workspace/Fifo.server.lua").c_str(), 0600);
  // A named pipe exists but is not a regular file, so it is reported as unreadable, not as absent.
  EXPECT_EQ(requestScriptLocalEditDecision("req", work_ + "/src/Workspace/Fifo.server.lua", path, "v1").decision,
            requestScriptUnreadable);
}

TEST_F(RequestScriptTest, BackupsLandBelowTheWorkFolderNeverThroughALink) {
  std::string file = work_ + "/src/Workspace/Door.server.lua";
  write(file, "x");
  auto backup = backupUnsavedLocalScript(work_, file, "edits");
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_TRUE(backup->starts_with(work_ + "/unsaved-edits/"));
  // The part below src is kept and src itself is dropped: src/Workspace/Door.server.lua becomes
  // <stamp>Z/Workspace/Door.server.lua.
  EXPECT_TRUE(backup->ends_with("Z/Workspace/Door.server.lua"));
  EXPECT_EQ(read(*backup), "edits");
  // A file outside src keeps its base name.
  auto outside = backupUnsavedLocalScript(work_, dir_ + "/elsewhere/Other.lua", "o");
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->ends_with("Z/Other.lua"));

  std::string other = dir_ + "/elsewhere-work";
  fs::create_directories(dir_ + "/outside");
  fs::create_directories(other);
  fs::create_symlink(dir_ + "/outside", other + "/unsaved-edits");
  auto refused = backupUnsavedLocalScript(other, other + "/src/A.lua", "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsaved-edits backup path is a link or not a directory");
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
}

TEST_F(RequestScriptTest, PruneKeepsTheFiftyNewestAndDropsOldOnes) {
  std::string root = work_ + "/unsaved-edits";
  auto now = std::chrono::system_clock::now();
  // Sixty stamps, seconds 00 to 59, in a far year so that age cannot remove them. The inner folder
  // x makes each one non-empty, so removal has to be recursive.
  for (int i = 0; i < 60; ++i) fs::create_directories(fmt::format("{}/20991231T0000{:02d}.000000000Z/x", root, i));
  fs::create_directories(root + "/20000101T000000.000000000Z");  // older than two weeks
  fs::create_directories(root + "/not-a-stamp");
  fs::create_directories(dir_ + "/keep-me");
  write(dir_ + "/keep-me/file", "k");
  // The link's name sorts after all sixty folders. Counted as a backup it would take one of the
  // fifty places and leave 50 stamps instead of 51.
  fs::create_directory_symlink(dir_ + "/keep-me", root + "/20991231T010000.000000000Z");
  pruneUnsavedLocalScriptBackups(root, now);
  int stamps = 0;
  for (auto& e : fs::directory_iterator(root)) stamps += e.path().filename().string().ends_with("Z") ? 1 : 0;
  EXPECT_EQ(stamps, 51);  // 50 folders and the link, which is no backup folder
  // With fifty kept out of sixty, seconds 10 to 59 survive, so second 00 is gone and second 59
  // stays.
  EXPECT_FALSE(fs::exists(root + "/20991231T000000.000000000Z"));
  EXPECT_TRUE(fs::exists(root + "/20991231T000059.000000000Z"));
  EXPECT_FALSE(fs::exists(root + "/20000101T000000.000000000Z"));
  EXPECT_TRUE(fs::exists(root + "/not-a-stamp"));
  EXPECT_EQ(read(dir_ + "/keep-me/file"), "k");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
