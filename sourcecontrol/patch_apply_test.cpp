#include "sourcecontrol/patch_apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sourcecontrol/baselines.h"
#include "sourcecontrol/harness_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_places.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace patch_apply_test {

namespace fs = std::filesystem;

constexpr const char* kSession = "patch-apply";

class PatchApplyTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ + "/kavrino-src/4711";
    savedPoster_ = harnessDiffPoster;
    harnessDiffPoster = [this](const std::string&, const std::string&, const DiffPost& d) -> base::Status {
      posted_.push_back(d);
      return {};
    };
  }
  void TearDown() override {
    harnessDiffPoster = savedPoster_;
    removeScriptMappingsForSession(kSession);
    codexClearMirrorPlacesForSession(kSession);
    TempDirTest::TearDown();
  }
  // An opened script: mapping, mirror file and baseline.
  std::string open(const std::string& scriptPath, const std::string& rel, const std::string& text) {
    std::string file = root_ + "/" + rel;
    write(file, text);
    ScriptMapping m;
    m.LocalPath = file;
    m.OriginalContent = text;
    m.ScriptType = "Script";
    upsertScriptMapping(kSession, scriptPath, m);
    writeScriptBaselineRecord(scriptPath, "Script", file, text);
    return file;
  }
  codexApplyPatchOutcome patch(const std::string& body) {
    return applyCodexPatchToLocalMirrorForSession(kSession, "*** Begin Patch\n" + body + "*** End Patch\n");
  }
  static std::string errorOf(const codexApplyPatchOutcome& r) { return r.error ? r.error->text() : ""; }

  std::string root_;
  std::vector<DiffPost> posted_;
  decltype(harnessDiffPoster) savedPoster_;
};


TEST_F(PatchApplyTest, ResolvesAndConfinesPatchPaths) {
  std::string door = open("game.Workspace.Door", "src/Workspace/Door.server.lua", "a\n");
  struct Case {
    std::string path;
    std::string want;  // a path, or "ERR <text>"
  } cases[] = {
      {"src/Workspace/Door.server.lua", door},
      {"./src/Workspace/Foo.server.lua", root_ + "/src/Workspace/Foo.server.lua"},
      {"SRC/x.lua", root_ + "/SRC/x.lua"},
      {"src/../../x.lua", "ERR path \"src/../../x.lua\" leaves the local script mirror"},
      {"/etc/hosts", "ERR path \"/etc/hosts\" is outside the local script mirror"},
      {"notes.txt", dir_ + "/notes.txt"},
      {"/tmp/kavrino-src/4711/src/A.lua", root_ + "/src/A.lua"},
  };
  for (const auto& c : cases) {
    auto r = codexApplyPatchLocalPathForSession(kSession, c.path);
    EXPECT_EQ(r ? *r : "ERR " + r.error().text(), c.want) << c.path;
  }
  auto noMapping = codexApplyPatchLocalPathForSession("no-such-chat", "src/x.lua");
  ASSERT_FALSE(noMapping);
  EXPECT_EQ(noMapping.error().text(),
            "could not tell which script mirror \"src/x.lua\" belongs to: patch the full Local file path that "
            "kavrino_sourcecontrol_requestscript or createscript returned");
}

TEST_F(PatchApplyTest, PlantedLinksAreOutsideTheMirrorAndTheirTargetsStay) {
  open("game.Workspace.Door", "src/Workspace/Door.server.lua", "a\n");
  std::string outside = dir_ + "/../" + fs::path(dir_).filename().string() + "-outside";
  fs::create_directories(outside);
  write(outside + "/victim.lua", "keep\n");
  fs::create_symlink(outside, root_ + "/src/Evil");
  fs::create_symlink(outside + "/victim.lua", root_ + "/src/Workspace/Link.server.lua");

  auto viaFolder = patch("*** Update File: src/Evil/victim.lua\n-keep\n+owned\n");
  EXPECT_EQ(errorOf(viaFolder), "path \"" + root_ + "/src/Evil/victim.lua\" is outside the local script mirror");
  auto viaFile = patch("*** Add File: src/Workspace/Link.server.lua\n+owned\n");
  EXPECT_EQ(errorOf(viaFile),
            "path \"" + root_ + "/src/Workspace/Link.server.lua\" is outside the local script mirror");
  auto newInLinkedFolder = patch("*** Add File: src/Evil/new.lua\n+owned\n");
  EXPECT_NE(errorOf(newInLinkedFolder).find("is outside the local script mirror"), std::string::npos);
  EXPECT_EQ(read(outside + "/victim.lua"), "keep\n");
  EXPECT_FALSE(fs::exists(outside + "/new.lua"));
  fs::remove_all(outside);
}

TEST_F(PatchApplyTest, PlansEveryFileBeforeWritingAny) {
  std::string a = open("game.Workspace.A", "src/Workspace/A.server.lua", "a1\na2\n");
  std::string b = open("game.Workspace.B", "src/Workspace/B.server.lua", "b1\n");
  auto r = patch(
      "*** Update File: src/Workspace/A.server.lua\n-a1\n+A1\n"
      "*** Update File: src/Workspace/B.server.lua\n-nope\n+B1\n");
  EXPECT_EQ(errorOf(r),
            "could not find the expected lines in src/Workspace/B.server.lua (the file may have changed since it was "
            "read)");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(read(a), "a1\na2\n");

  auto del = patch("*** Delete File: src/Workspace/A.server.lua\n");
  EXPECT_EQ(errorOf(del), "deleting files is not supported here — use the source-control tools to remove scripts");
  auto missing = patch("*** Update File: src/Workspace/Gone.server.lua\n-x\n+y\n");
  EXPECT_NE(errorOf(missing).find("could not read src/Workspace/Gone.server.lua: "), std::string::npos);
  EXPECT_NE(errorOf(missing).find("(patch the full Local file path that kavrino_sourcecontrol_requestscript returned)"),
            std::string::npos);
}

TEST_F(PatchApplyTest, WritesInOrderAndKeepsEarlierWritesWhenALaterOneFails) {
  std::string a = open("game.Workspace.A", "src/Workspace/A.server.lua", "a1\n");
  fs::create_directories(root_ + "/src/Workspace/Dir.lua");  // a folder where the patch adds a file
  auto r = patch(
      "*** Update File: src/Workspace/A.server.lua\n-a1\n+A1\n"
      "*** Add File: src/Workspace/Dir.lua\n+x\n");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.summary, "Patched src/Workspace/A.server.lua: +1/-1 lines");
  EXPECT_NE(errorOf(r).find("could not write Dir.lua (that file may be unchanged, truncated, or partially written): "),
            std::string::npos);
  EXPECT_EQ(read(a), "A1\n");
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].scriptPath, "game.Workspace.A");
  EXPECT_EQ(codexMirrorPlacesForSession(kSession), std::set<std::string>{"4711"});

  write(root_ + "/src/Blocker", "a file where a folder is needed");
  auto blocked = patch("*** Add File: src/Workspace/A2.server.lua\n+x\n*** Add File: src/Blocker/x.lua\n+y\n");
  EXPECT_EQ(blocked.summary, "Added src/Workspace/A2.server.lua: +1 lines");
  EXPECT_NE(errorOf(blocked).find("could not create directory for x.lua (that file is untouched): "), std::string::npos);
}

TEST_F(PatchApplyTest, NoOpAndFinalLineBreakOnlyChanges) {
  std::string a = open("game.Workspace.A", "src/Workspace/A.server.lua", "a\nb\n");
  auto only = patch("*** Update File: src/Workspace/A.server.lua\n b\n-\n");
  EXPECT_FALSE(only.error) << errorOf(only);
  EXPECT_FALSE(only.changed);
  EXPECT_EQ(only.summary, "Unchanged Patched src/Workspace/A.server.lua: +0/-1 lines");
  EXPECT_EQ(read(a), "a\nb\n");

  auto noop = patch("*** Update File: src/Workspace/A.server.lua\n a\n b\n");
  ASSERT_TRUE(noop.error);
  auto detail = noop.error->detail<codexApplyPatchNoOpError>();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->path, "src/Workspace/A.server.lua");
  EXPECT_EQ(noop.error->text().rfind("apply_patch changed nothing: the removed and added lines for "
                                     "src/Workspace/A.server.lua are identical",
                                     0),
            0u);
}

TEST_F(PatchApplyTest, GateAdoptsAnUnopenedScriptOnlyWhileItMatchesStudio) {
  std::string file = root_ + "/src/ServerScriptService/Main.server.lua";
  write(file, "print(1)\n");
  writeScriptBaselineRecord("game.ServerScriptService.Main", "Script", file, "print(1)\n");
  auto r = patch("*** Update File: " + file + "\n-print(1)\n+print(2)\n");
  ASSERT_FALSE(r.error) << errorOf(r);
  EXPECT_EQ(r.summary, "Patched " + file +
                           ": +1/-1 lines (opened game.ServerScriptService.Main for this chat; save it with "
                           "kavrino_sourcecontrol_commitscript, or it is saved automatically at the end of the turn)");
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping(kSession, "game.ServerScriptService.Main", &m));
  EXPECT_TRUE(m.Adopted);
  EXPECT_EQ(m.OriginalContent, "print(1)\n");
  ScriptMapping marker;
  EXPECT_TRUE(adoptedScriptMapping(kSession, "game.ServerScriptService.Main", &marker));
  ASSERT_EQ(posted_.size(), 1u);

  std::string other = root_ + "/src/ServerScriptService/Other.server.lua";
  write(other, "a\nchanged\n");
  writeScriptBaselineRecord("game.ServerScriptService.Other", "Script", other, "a\nb\n");
  auto stale = patch("*** Update File: " + other + "\n-a\n+A\n");
  EXPECT_EQ(errorOf(stale),
            other +
                " was not opened in this chat and the local copy no longer matches the last version read from Studio, "
                "so this edit could not be saved to Roblox Studio. Nothing was written. Call "
                "kavrino_sourcecontrol_requestscript with path=\"game.ServerScriptService.Other\" first (it loads "
                "Studio's current source into the file), re-apply your change to the Local file it returns, then save "
                "it with kavrino_sourcecontrol_commitscript. Do not edit the script mirror with shell commands");
  EXPECT_EQ(read(other), "a\nchanged\n");

  std::string unknown = root_ + "/src/ReplicatedStorage/Util.lua";
  write(unknown, "x\n");
  auto noBaseline = patch("*** Update File: " + unknown + "\n-x\n+y\n");
  EXPECT_NE(errorOf(noBaseline).find(" was not opened in this chat and its Studio version is unknown, "),
            std::string::npos);
  EXPECT_NE(errorOf(noBaseline).find("path=\"game.ReplicatedStorage.Util\""), std::string::npos);

  // A new file inside a mirror passes the gate.
  auto added = patch("*** Add File: " + root_ + "/src/Workspace/New.server.lua\n+x\n");
  EXPECT_EQ(added.summary, "Added " + root_ + "/src/Workspace/New.server.lua: +1 lines");
}

TEST(CodexApplyPatchTexts, PartialFailureNamesCompletedAndUnchangedWrites) {
  EXPECT_EQ(codexApplyPatchPartialFailure("Patched a.lua: +1/-1 lines\nUnchanged Added b.lua: +2 lines",
                                          " could not write c.lua: disk full "),
            "apply_patch failed part-way and was NOT rolled back. Completed writes: Patched a.lua: +1/-1 lines "
            "Unchanged targets: Added b.lua: +2 lines Failure: could not write c.lua: disk full. Read every Local file "
            "named above as it is now before sending another patch; do not re-send hunks for the completed writes, "
            "and do not reload them from Studio (that would discard the completed writes).");
  EXPECT_EQ(codexApplyPatchPartialFailure("", "x")
                .rfind("apply_patch failed part-way and was NOT rolled back. No write is known to have completed. "
                       "Failure: x. ",
                       0),
            0u);
  EXPECT_EQ(codexApplyPatchFailure("  ").rfind("apply_patch could not apply cleanly: unknown error. Read the Local", 0),
            0u);
}

}  // namespace patch_apply_test
}  // namespace kavrino::sourcecontrol
