/*
 * Covers the diff posted after a harness write, with a fake poster in place of the real one. SetUp
 * maps one script under a temporary folder and swaps harnessDiffPoster for a lambda that records
 * posts or fails on request. TearDown restores the poster and removes the mapping, since both
 * outlive a single test.
 */
#include "sourcecontrol/harness_diff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
    // The key is given without the "game." prefix that the posted scriptPath carries.
    upsertScriptMapping("harness-chat", "ServerScriptService.Main", m);
  }
  void TearDown() override {
    harnessDiffPoster = saved_;
    removeScriptMappingsForSession("harness-chat");
    TempDirTest::TearDown();
  }
  // The text recorded by the last successful post; empty until then, because SetUp stores a
  // mapping without one.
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
  // Removed "old", added "new" and the unchanged empty line after the final newline make three
  // entries.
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

TEST_F(HarnessDiff, AWriteIntoAFifoIsNotReadBack) {
  // A reader holds the FIFO open, so the write goes through; reading it back after the
  // writer closed would wait for the next writer for ever.
  std::filesystem::create_directories(std::filesystem::path(script_).parent_path());
  ASSERT_EQ(::mkfifo(script_.c_str(), 0600), 0);
  // The reader has to come first: a non-blocking open for writing fails on a FIFO that has no
  // reader.
  int reader = ::open(script_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int writer = ::open(script_.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "new\n", 4), 4);
  ::close(writer);
  emitHarnessScriptWriteDiff(script_, "old\n");
  ::close(reader);
  EXPECT_TRUE(posted_.empty());
}

TEST_F(HarnessDiff, UnmappedFilesAndFailedPostsLeaveNoMark) {
  write(dir_ + "/other.lua", "x");
  // The empty previous text differs from "x", so it is the lack of a mapping that stops this call.
  emitHarnessScriptWriteDiff(dir_ + "/other.lua", "");
  EXPECT_TRUE(posted_.empty());
  failPosts_ = true;
  write(script_, "changed\n");
  emitHarnessScriptWriteDiff(script_, "old\n");
  // The post was tried and failed, so the mark still has its initial value.
  EXPECT_EQ(lastShown(), "");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
