/*
 * Runs the ingest functions against the real mapping store and reads the records back. The tests
 * share the chat id "ingest", which is emptied after each one. Within a test the steps build on
 * each other: later expectations depend on the records that earlier calls left behind.
 */
#include "sourcecontrol/state_ingest.h"

#include <gtest/gtest.h>

#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

class StateIngestTest : public TempDirTest {
 protected:
  void TearDown() override {
    // The store outlives the fixture, so leftover records would reach the next test. This runs
    // while the temporary folder and TMPDIR still exist.
    removeScriptMappingsForSession("ingest");
    TempDirTest::TearDown();
  }
  // The default time of 0 makes entries tie unless a test sets one.
  static SourceControlStateEntry entry(std::string local, std::string baseline, int64_t at = 0) {
    SourceControlStateEntry e;
    e.localPath = std::move(local);
    e.originalContent = std::move(baseline);
    e.scriptType = "Script";
    e.updatedAt = at;
    return e;
  }
};

TEST_F(StateIngestTest, UpsertKeepsDiffContentOnlyForTheSameBaselineAndDropsOtherRecordsOfTheFile) {
  // Seeds the record that the rename further down has to displace.
  ingestSourceControlStateUpsert("ingest", "Workspace.Old", entry("/p/Door.server.lua", "v1"));
  ingestSourceControlStateUpsert("ingest", "game.Workspace.Door", entry("/p/Other.server.lua", "v1"));
  markScriptMappingLocalDiffContent("ingest", "game.Workspace.Door", "edited");

  // The padded chat id must reach the same record, and the unchanged baseline "v1" must keep the
  // "edited" diff content.
  ingestSourceControlStateUpsert(" ingest ", "game.Workspace.Door", entry("/p/Other.server.lua", "v1"));
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping("ingest", "game.Workspace.Door", &m));
  EXPECT_EQ(m.LastLocalDiffContent, "edited");
  // A new baseline makes the stored diff content stale, so it is cleared.
  ingestSourceControlStateUpsert("ingest", "game.Workspace.Door", entry("/p/Other.server.lua", "v2"));
  ASSERT_TRUE(getScriptMapping("ingest", "game.Workspace.Door", &m));
  EXPECT_EQ(m.LastLocalDiffContent, "");

  // Renamed in Studio: the same file under a new path replaces the old record.
  ingestSourceControlStateUpsert("ingest", "game.Workspace.Renamed", entry("/P/Door.server.lua", "v1"));
  EXPECT_FALSE(getScriptMapping("ingest", "game.Workspace.Old", &m));
  EXPECT_TRUE(getScriptMapping("ingest", "game.Workspace.Renamed", &m));

  // No chat, path or file: ignored.
  ingestSourceControlStateUpsert("ingest", "game.Workspace.X", entry(" ", "v1"));
  ingestSourceControlStateUpsert("", "game.Workspace.X", entry("/p/X.lua", "v1"));
  EXPECT_FALSE(getScriptMapping("ingest", "game.Workspace.X", &m));
}

TEST_F(StateIngestTest, RebuiltRecordsChooseOneEntryPerPath) {
  // The times belong to the short and the canonical key: 5/5 is a tie that the canonical key wins,
  // while 6/5 and 5/6 go to the newer entry.
  struct Case {
    int64_t shortAt, longAt;
    std::string wantLocal;
  } cases[] = {{5, 5, "/long.lua"}, {6, 5, "/short.lua"}, {5, 6, "/long.lua"}};
  for (const auto& c : cases) {
    std::map<std::string, SourceControlStateEntry> state = {
        {"Workspace.A", entry("/short.lua", "s", c.shortAt)},
        {"game.Workspace.A", entry("/long.lua", "l", c.longAt)},
        {"game.Workspace.NoFile", entry("", "x")},
    };
    auto table = scriptMappingsFromSourceControlState(state);
    // Three entries give one record: two spellings merge and the entry without a file is dropped.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table["game.Workspace.A"].LocalPath, c.wantLocal) << c.shortAt << " " << c.longAt;
    EXPECT_TRUE(table["game.Workspace.A"].Restored);
  }
  // TMPDIR is dir_ here, so the first file lies in the mirror of place 42; the second lies outside
  // the mirror and gets no place.
  auto placed = scriptMappingsFromSourceControlState(
      {{"game.Workspace.M", entry(dir_ + "/kavrino-src/42/src/Workspace/M.server.lua", "")},
       {"game.Workspace.P", entry("/project/P.server.lua", "")}});
  EXPECT_EQ(placed["game.Workspace.M"].PlaceID, "42");
  EXPECT_EQ(placed["game.Workspace.P"].PlaceID, "");
}

TEST_F(StateIngestTest, HydrationAddsOnlyMissingRecordsAndRestoreReplacesUnlessEmpty) {
  ingestSourceControlStateUpsert("ingest", "game.Workspace.Kept", entry("/kept.lua", "server's"));
  auto state = base::parseJson(R"({"game.Workspace.Kept":{"localPath":"/other.lua","originalContent":"saved"},
    "Workspace.New":{"localPath":"/new.lua","originalContent":"n","updatedAt":3},
    "game.Workspace.Bare":{"originalContent":"no file"}})");
  ASSERT_TRUE(state);
  // Only New is added: Kept already exists and Bare has no file.
  EXPECT_EQ(hydrateParentScriptMappingsFromChatState("ingest", *state), 1);
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping("ingest", "game.Workspace.Kept", &m));
  // Hydration must not overwrite the baseline already held with the saved one.
  EXPECT_EQ(m.OriginalContent, "server's");
  EXPECT_EQ(hydrateParentScriptMappingsFromChatState("ingest", *base::parseJson(R"({"a":{"originalContent":"x"}})")), 0);
  // A number as localPath fails decoding, which also counts as nothing added.
  EXPECT_EQ(hydrateParentScriptMappingsFromChatState("ingest", *base::parseJson(R"({"a":{"localPath":7}})")), 0);

  restoreScriptMappingsFromState("ingest", {});
  // The empty restore kept both Kept and New.
  EXPECT_EQ(scriptMappingsForSession("ingest").size(), 2u);
  write(dir_ + "/state.json", R"({"game.Workspace.Only":{"localPath":"/only.lua","originalContent":"o"}})");
  // The file holds one usable entry, so it replaces both records.
  restoreSourceControlStateFromFile("ingest", dir_ + "/state.json");
  auto table = scriptMappingsForSession("ingest");
  ASSERT_EQ(table.size(), 1u);
  // The file doesn't set the flag; restoring does.
  EXPECT_TRUE(table.begin()->second.Restored);
  restoreSourceControlStateFromFile("ingest", dir_ + "/missing.json");
  EXPECT_EQ(scriptMappingsForSession("ingest").size(), 1u);
}

}  // namespace
}  // namespace kavrino::sourcecontrol
