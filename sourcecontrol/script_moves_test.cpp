/*
 * Checks script moves at two levels. The first test calls moveScriptMappings alone with invented
 * file names, to see which records move, collide or are remembered. The second runs
 * applyScriptMove on real files, to see that a mirror file, its baseline and its game path follow
 * while a project file stays. Both use the session "moves".
 */
#include "sourcecontrol/script_moves.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mirror_write.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

class ScriptMovesTest : public TempDirTest {
 protected:
  // Mappings are held per session outside the fixture, so those of "moves" must go before the next
  // test starts.
  void TearDown() override {
    removeScriptMappingsForSession("moves");
    TempDirTest::TearDown();
  }
  // Adds a record without touching the disk, so the file need not exist.
  static void put(const std::string& path, const std::string& local) {
    ScriptMapping m;
    m.LocalPath = local;
    m.ScriptType = "Script";
    upsertScriptMapping("moves", path, m);
  }
};

// Five records: the moved script, two children of it (one in bracket form), a sibling that merely
// shares the name's beginning, and one that already occupies a child's destination.
TEST_F(ScriptMovesTest, SubtreeMovesConflictsAndMovedAwayChains) {
  put("game.Workspace.Tools", "/t.lua");
  put("game.Workspace.Tools.Sword", "/s.lua");
  put("game.Workspace.Tools[\"A b\"]", "/ab.lua");
  put("game.Workspace.ToolsOld", "/old.lua");
  put("game.ReplicatedStorage.Tools.Sword", "/taken.lua");
  auto [moved, conflicts] = moveScriptMappings("moves", "game.Workspace.Tools", "game.ReplicatedStorage.Tools");
  // Tools and "A b" move. Sword is a conflict because its destination is taken, and ToolsOld is
  // not below Tools, though a plain prefix test would match it.
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].To, "game.ReplicatedStorage.Tools");
  EXPECT_EQ(moved[1].To, "game.ReplicatedStorage.Tools.A b");  // canonical form of Tools["A b"]
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].From, "game.Workspace.Tools.Sword");
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping("moves", "game.ReplicatedStorage.Tools.Sword", &m));
  EXPECT_EQ(m.LocalPath, "/taken.lua");
  // The losing record is dropped, not left at the old path, and the one already at the destination
  // keeps its own file.
  EXPECT_FALSE(getScriptMapping("moves", "game.Workspace.Tools.Sword", &m));
  EXPECT_TRUE(getScriptMapping("moves", "game.Workspace.ToolsOld", &m));

  // A → B → C: every old path points at C; moving back clears the path's record.
  put("game.Workspace.A", "/a.lua");
  moveScriptMappings("moves", "game.Workspace.A", "game.Workspace.B");
  moveScriptMappings("moves", "game.Workspace.B", "game.Workspace.C");
  auto away = scriptsMovedAway("moves");
  // Following A needs a single lookup: the second move also rewrites the older entry, which had
  // pointed at B.
  EXPECT_EQ(away["game.Workspace.A"].To, "game.Workspace.C");
  EXPECT_EQ(away["game.Workspace.B"].To, "game.Workspace.C");
  moveScriptMappings("moves", "game.Workspace.C", "game.Workspace.A");
  // A is a live path again. An entry left for it would send an agent away from the right file.
  EXPECT_FALSE(scriptsMovedAway("moves").contains("game.Workspace.A"));
}

TEST_F(ScriptMovesTest, MirrorFilesFollowAndProjectFilesStay) {
  std::string root = dir_ + "/kavrino-src/42";
  // Writing also records the mapping and the baseline, which is why Sword needs no put() and still
  // counts among the two moved records.
  auto local = writeScriptToLocalFile("moves", root, "game.Workspace.Tools.Sword", "Script", "print(1)");
  ASSERT_TRUE(local) << local.error().text();
  // The path ends just as a mirror file's would, so the name alone does not protect it. It stays
  // because it does not lie in a mirror.
  std::string project = dir_ + "/project/src/Workspace/Tools/Axe.server.lua";
  write(project, "axe");
  put("game.Workspace.Tools.Axe", project);

  auto [moved, conflicts] = applyScriptMove("moves", "game.Workspace.Tools", "game.ReplicatedStorage.Tools");
  ASSERT_EQ(moved.size(), 2u);
  std::string want = root + "/src/ReplicatedStorage/Tools/Sword.server.lua";
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping("moves", "game.ReplicatedStorage.Tools.Sword", &m));
  EXPECT_EQ(m.LocalPath, want);
  EXPECT_EQ(read(want), "print(1)");
  // The old file is gone, so this was a rename and not a copy.
  EXPECT_FALSE(std::filesystem::exists(*local));
  scriptBaselineRecord r;
  ASSERT_TRUE(loadScriptBaseline(want, &r));
  EXPECT_EQ(r.scriptPath, "game.ReplicatedStorage.Tools.Sword");
  EXPECT_EQ(localScriptGamePath(want), "game.ReplicatedStorage.Tools.Sword");

  // The record has the new Studio path but still names the same project file, whose text is
  // unchanged.
  ASSERT_TRUE(getScriptMapping("moves", "game.ReplicatedStorage.Tools.Axe", &m));
  EXPECT_EQ(m.LocalPath, project);
  EXPECT_EQ(read(project), "axe");

  // The agent patching the old file is pointed at the new one.
  EXPECT_EQ(movedScriptLocalFileHint("moves", *local),
            "this script was moved to game.ReplicatedStorage.Tools.Sword; its Local file is now " +
                sourceControlAgentLocalPath(want) + ": patch that file instead");
  // Removing the current mapping does not erase the memory of the move, so the hint still appears
  // but can no longer name a file.
  removeScriptMapping("moves", "game.ReplicatedStorage.Tools.Sword");
  EXPECT_EQ(movedScriptLocalFileHint("moves", *local),
            "this script was moved to game.ReplicatedStorage.Tools.Sword; call kavrino_sourcecontrol_requestscript "
            "with path=\"game.ReplicatedStorage.Tools.Sword\" and patch the Local file it returns");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
