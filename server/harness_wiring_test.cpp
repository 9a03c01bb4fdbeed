/*
 * Tests how a file written by a harness command becomes a script diff for the desktop. The fixture
 * swaps the process-wide seams for stubs that know one mapped script and record what is sent and
 * marked. Each test writes a file to disk, then calls emitHarnessScriptWriteDiff with the earlier
 * content, in that order, because the new content is not passed in.
 */
#include "server/harness_wiring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kavrino::server {
namespace harness_wiring_test {

// The script mirror of one mapped script, with every diff that reaches the desktop.
class MirrorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "harness-wiring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    script_ = dir_ + "/src/Main.server.lua";
    std::filesystem::create_directories(dir_ + "/src");
    // A copy, taken before the reference below overwrites the shared seams; TearDown puts it back.
    saved_ = harnessScriptSeams();
    auto& seams = harnessScriptSeams();
    seams.findScriptMappingByLocalPath = [this](const std::string& path) -> std::optional<harnessMappedScript> {
      // Only the exact path of the one script is mapped. The text "baseline\n" in the result is
      // the script as first seen.
      if (path != script_) return std::nullopt;
      return harnessMappedScript{"chat-1", "game.ServerScriptService.Main", script_, "baseline\n", "Script"};
    };
    seams.generateDiffWithContext = [](const std::string& a, const std::string& b, int context) {
      EXPECT_EQ(context, 4);
      // Equal texts give an empty diff, which is how the tests express that nothing changed.
      return a == b ? base::Json::array() : base::Json::array({base::Json{{"type", "added"}, {"content", b}}});
    };
    seams.generateMessageID = [] { return std::string("msg_1_1"); };
    seams.sendDiffToUIContext = [this](const harnessScriptDiff& d) {
      sent_.push_back(d);
      return base::Status();
    };
    seams.markScriptMappingLocalDiffContent = [this](const std::string& s, const std::string& p, const std::string& c) {
      marked_.push_back(s + "|" + p + "|" + c);
    };
  }
  void TearDown() override {
    harnessScriptSeams() = saved_;
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the next call reads it.
  void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

  std::string dir_, script_;
  HarnessScriptSeams saved_;
  std::vector<harnessScriptDiff> sent_;
  std::vector<std::string> marked_;
};

TEST_F(MirrorFixture, ChangedMirrorFileSendsOneDiff) {
  write(script_, "new\n");
  emitHarnessScriptWriteDiff(script_, "old\n");
  ASSERT_EQ(sent_.size(), 1u);
  const auto& d = sent_[0];
  EXPECT_EQ(d.sessionID, "chat-1");
  EXPECT_EQ(d.messageID, "msg_1_1");
  EXPECT_EQ(d.chatMessageIndex, 0);
  EXPECT_EQ(d.studioPath, "game.ServerScriptService.Main");
  EXPECT_EQ(d.fileName, "Main.server.lua");
  EXPECT_EQ(d.scriptType, "Script");
  EXPECT_FALSE(d.isFileSync);
  EXPECT_EQ(d.originalContent, "old\n");
  EXPECT_EQ(d.editedContent, "new\n");
  // After a successful send the new content is marked for the same session and Studio path.
  EXPECT_EQ(marked_, std::vector<std::string>{"chat-1|game.ServerScriptService.Main|new\n"});

  // The same content again is no change.
  emitHarnessScriptWriteDiff(script_, "new\n");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(MirrorFixture, NewFileDiffsAgainstTheScriptAtFirstSight) {
  write(script_, "baseline\nmore\n");
  emitHarnessScriptWriteDiff(script_, "");
  ASSERT_EQ(sent_.size(), 1u);
  // The original side is the mapping's baseline, not the earlier content the caller passed.
  EXPECT_EQ(sent_[0].originalContent, "baseline\n");
}

TEST_F(MirrorFixture, NothingForUnmappedFilesOrFailedSends) {
  write(dir_ + "/other.lua", "x");
  emitHarnessScriptWriteDiff(dir_ + "/other.lua", "");
  EXPECT_TRUE(sent_.empty());

  // The script is mapped and its text differs, so only the send can fail here. Content that never
  // reached the desktop must not be marked as shown.
  harnessScriptSeams().sendDiffToUIContext = [](const harnessScriptDiff&) { return base::Status(base::fail("down")); };
  write(script_, "changed\n");
  emitHarnessScriptWriteDiff(script_, "old\n");
  EXPECT_TRUE(marked_.empty());
}

}  // namespace
}  // namespace kavrino::server
