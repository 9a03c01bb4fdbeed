#include "sourcecontrol/harness_diff.h"

#include <gtest/gtest.h>

#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

struct Posted {
  std::string sessionID, messageID;
  DiffPost d;
};

class HarnessDiff : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    script_ = dir_ + "/kavrino-src/5/src/ServerScriptService/Main.server.lua";
    saved_ = harnessDiffPoster;
    harnessDiffPoster = [this](const std::string& s, const std::string& m, const DiffPost& d) {
      if (failPosts_) return base::Status(base::fail("down"));
      posted_.push_back({s, m, d});
      return base::Status();
    };
    ScriptMapping m;
    m.LocalPath = script_;
    m.OriginalContent = "baseline\n";
    m.ScriptType = "Script";
    upsertScriptMapping("harness-chat", "ServerScriptService.Main", m);
  }
  void TearDown() override {
    harnessDiffPoster = saved_;
    removeScriptMappingsForSession("harness-chat");
    TempDirTest::TearDown();
  }
  std::string lastShown() {
    ScriptMapping m;
    getScriptMapping("harness-chat", "ServerScriptService.Main", &m);
    return m.LastLocalDiffContent;
  }

  std::string script_;
  decltype(harnessDiffPoster) saved_;
  std::vector<Posted> posted_;
  bool failPosts_ = false;
};

TEST_F(HarnessDiff, MappedWriteGivesOneDiffWithTheStudioPath) {
  write(script_, "new\n");
  emitHarnessScriptWriteDiff(script_, "old\n");
  ASSERT_EQ(posted_.size(), 1u);
  const Posted& p = posted_[0];
  EXPECT_EQ(p.sessionID, "harness-chat");
  EXPECT_EQ(p.d.scriptPath, "game.ServerScriptService.Main");
  EXPECT_EQ(p.d.fileName, "Main.server.lua");
  EXPECT_EQ(p.d.scriptType, "Script");
  EXPECT_EQ(p.d.originalContent, "old\n");
  EXPECT_EQ(p.d.editedContent, "new\n");
  EXPECT_EQ(p.d.diff.size(), 3u);
  EXPECT_EQ(lastShown(), "new\n");

  emitHarnessScriptWriteDiff(script_, "new\n");  // no change
  EXPECT_EQ(posted_.size(), 1u);
}

TEST_F(HarnessDiff, EmptyPreviousTextDiffsAgainstTheBaseline) {
  write(script_, "baseline\nmore\n");
  emitHarnessScriptWriteDiff(script_, "");
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].d.originalContent, "baseline\n");
}

TEST_F(HarnessDiff, UnmappedFilesAndFailedPostsLeaveNoMark) {
  write(dir_ + "/other.lua", "x");
  emitHarnessScriptWriteDiff(dir_ + "/other.lua", "");
  EXPECT_TRUE(posted_.empty());
  failPosts_ = true;
  write(script_, "changed\n");
  emitHarnessScriptWriteDiff(script_, "old\n");
  EXPECT_EQ(lastShown(), "");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
