/*
 * Checks the on-disk baseline records and the per-chat adoption markers by writing them and
 * loading them back. Records are looked up by local script path, markers by chat and script path,
 * and both lookups must accept different spellings of the same path. The /t paths serve only as
 * keys; no test creates those files. Where a test needs a record the writer would not produce, it
 * places the file itself at scriptBaselineRecordPath.
 */
#include "sourcecontrol/baselines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

namespace fs = std::filesystem;

class BaselineTest : public TempDirTest {};

TEST_F(BaselineTest, RecordsShareOneFileAcrossSpellings) {
  writeScriptBaselineRecord("Workspace.A", "Script", "/t/src/A.lua", "base");
  scriptBaselineRecord r;
  // The lookup differs from the written path in letter case, a doubled slash and a trailing space,
  // yet must reach the same record. localPath below still has the spelling that was written.
  ASSERT_TRUE(loadScriptBaseline("/T/src//a.lua ", &r));
  EXPECT_EQ(r.scriptPath, "game.Workspace.A");
  EXPECT_EQ(r.localPath, "/t/src/A.lua");
  EXPECT_EQ(r.baseline, "base");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_NEAR(double(r.updatedAt), double(now.count()), 60000.0);
  // Masking with perms::all leaves only the owner, group and other bits, so the check is for
  // exactly 0700.
  EXPECT_EQ(fs::status(dir_ + "/kavrino-src-baselines").permissions() & fs::perms::all, fs::perms::owner_all);

  // A blank script path must leave no record behind.
  writeScriptBaselineRecord(" ", "Script", "/t/src/B.lua", "x");
  EXPECT_FALSE(loadScriptBaseline("/t/src/B.lua", nullptr));
}

TEST_F(BaselineTest, CorruptOrBlankRecordsAreAbsent) {
  for (const char* text : {"{\"scriptPath\":\"  \",\"baseline\":\"b\"}", "not json", "{\"baseline\":1}", "[]"}) {
    write(scriptBaselineRecordPath("/t/a.lua"), text);
    EXPECT_FALSE(loadScriptBaseline("/t/a.lua", nullptr)) << text;
  }
  // The next write replaces it.
  writeScriptBaselineRecord("Workspace.A", "", "/t/a.lua", "b");
  EXPECT_TRUE(loadScriptBaseline("/t/a.lua", nullptr));
}

TEST_F(BaselineTest, CarryingARecord) {
  writeScriptBaselineRecord("Workspace.A", "Script", "/t/a.lua", "base");
  // Not among the accepted paths: nothing changes.
  moveLocalScriptBaseline("/t/a.lua", "/t/b.lua", {"Workspace.Other"}, "Workspace.B");
  EXPECT_TRUE(loadScriptBaseline("/t/a.lua", nullptr));
  EXPECT_FALSE(loadScriptBaseline("/t/b.lua", nullptr));

  // The accepted path is spelled differently from the recorded Workspace.A, so the match has to be
  // made on a normalized form. The baseline text moves along while the script path becomes the new
  // one.
  moveLocalScriptBaseline("/t/a.lua", "/t/b.lua", {"game['Workspace'].A"}, "Workspace.B");
  scriptBaselineRecord r;
  ASSERT_TRUE(loadScriptBaseline("/t/b.lua", &r));
  EXPECT_EQ(r.scriptPath, "game.Workspace.B");
  EXPECT_EQ(r.baseline, "base");
  EXPECT_FALSE(loadScriptBaseline("/t/a.lua", nullptr));

  // To the same file under another letter case: rewritten and kept.
  moveLocalScriptBaseline("/t/b.lua", "/t/B.lua", {"Workspace.B"}, "Workspace.B");
  // Both spellings share one record file, so removing the old record after writing the new one
  // would lose it.
  ASSERT_TRUE(loadScriptBaseline("/t/b.lua", &r));
  EXPECT_EQ(r.localPath, "/t/B.lua");
}

TEST_F(BaselineTest, AdoptionMarkers) {
  ScriptMapping m;
  m.LocalPath = "/t/src/A.lua";
  m.OriginalContent = "base";
  m.ScriptType = "ModuleScript";
  recordScriptAdoption("chat-a", "Workspace.A", m);
  // The same script is marked in a second chat, to show below that clearing one chat leaves the
  // other's marker.
  recordScriptAdoption("chat-b", "Workspace.A", m);
  for (const char* spelling : {"game.Workspace.A", "game['Workspace']['A']"}) {
    ScriptMapping got;
    ASSERT_TRUE(adoptedScriptMapping("chat-a", spelling, &got)) << spelling;
    EXPECT_EQ(got.LocalPath, m.LocalPath);
    EXPECT_EQ(got.OriginalContent, "base");
    EXPECT_TRUE(got.Adopted);
    EXPECT_EQ(got.PlaceID, "");
  }
  // Refreshing updates an existing marker but must not create one.
  refreshScriptAdoption("chat-a", "Workspace.None", m);
  EXPECT_FALSE(adoptedScriptMapping("chat-a", "Workspace.None", nullptr));
  m.OriginalContent = "committed";
  refreshScriptAdoption("chat-a", "Workspace.A", m);
  ScriptMapping got;
  ASSERT_TRUE(adoptedScriptMapping("chat-a", "Workspace.A", &got));
  EXPECT_EQ(got.OriginalContent, "committed");

  clearScriptAdoptions("chat-a");
  EXPECT_FALSE(adoptedScriptMapping("chat-a", "Workspace.A", nullptr));
  EXPECT_TRUE(adoptedScriptMapping("chat-b", "Workspace.A", nullptr));
  clearScriptAdoption("chat-b", "Workspace.A");
  EXPECT_FALSE(adoptedScriptMapping("chat-b", "Workspace.A", nullptr));
}

TEST_F(BaselineTest, LinkedRecordIsNotWrittenThrough) {
  std::string victim = dir_ + "/victim";
  write(victim, "keep");
  fs::create_directories(dir_ + "/kavrino-src-baselines");
  fs::permissions(dir_ + "/kavrino-src-baselines", fs::perms::owner_all);
  // The link sits where the record file belongs. The write must replace the link itself, leaving
  // its target with "keep" and a loadable record in its place.
  fs::create_symlink(victim, scriptBaselineRecordPath("/t/a.lua"));
  EXPECT_FALSE(loadScriptBaseline("/t/a.lua", nullptr));
  writeScriptBaselineRecord("Workspace.A", "", "/t/a.lua", "b");
  EXPECT_EQ(read(victim), "keep");
  EXPECT_TRUE(loadScriptBaseline("/t/a.lua", nullptr));
}

}  // namespace
}  // namespace kavrino::sourcecontrol
