/*
 * Checks what happens to edits of scripts that vanished from Studio: when a removal is believed,
 * how the edited file is set aside with its note, when the move is refused, and which old copies
 * pruning deletes. The fixture points the user-data folder into a temporary directory and replaces
 * the global Studio lookup with a stub. The tests then look at return values, at files on disk and
 * at the chat's stored mapping and baseline.
 */
#include "sourcecontrol/removed_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "base/json.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/place_check.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace removed_scripts_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable and codexStudioPlaceLookup are both process-wide, so SetUp saves them
// before changing them and TearDown puts them back. A stub left in place would answer for later
// tests.
class RemovedScripts : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    savedUserdata = base::env::get("KAVRINO_USERDATA");
    base::env::set("KAVRINO_USERDATA", dir_ + "/userdata");
    savedLookup = codexStudioPlaceLookup;
  }
  void TearDown() override {
    codexStudioPlaceLookup = savedLookup;
    base::env::set("KAVRINO_USERDATA", savedUserdata);
    // The tests share one session name, so a test that stops halfway would otherwise leave its
    // mapping to the next one.
    removeScriptMappingsForSession("removed-chat");
    TempDirTest::TearDown();
  }
  // The stub keeps its own copies of place and found because it is called after openPlace has
  // returned. It gives the same answer for any context or key.
  void openPlace(std::string place, bool found = true) {
    codexStudioPlaceLookup = [place, found](const base::ContextPtr&, const std::string&) {
      return std::make_pair(place, found);
    };
  }
  decltype(codexStudioPlaceLookup) savedLookup;
  std::string savedUserdata;
};

// The edited content is fixed at "new\n", so a test steers the outcome by what it writes to the
// local file: the same text lets the move go ahead, other text gets it refused.
codexUncommittedScriptChange change(std::string place, std::string local = "") {
  codexUncommittedScriptChange c;
  c.ScriptPath = "game.Workspace.Door";
  c.ScriptType = "Script";
  c.LocalPath = std::move(local);
  c.BaselineContent = "old\n";
  c.EditedContent = "new\n";
  c.PlaceID = std::move(place);
  return c;
}

TEST_F(RemovedScripts, ARemovalIsBelievedOnlyWithTheSamePlaceBeforeAndAfter) {
  EXPECT_FALSE(codexRemovalCheckable(change("0")));
  EXPECT_FALSE(codexRemovalCheckable(change(" ")));
  EXPECT_TRUE(codexRemovalCheckable(change("100")));
  // The places are the script's own, the one open before the run and the one open after the
  // answer. Only 100/100/100 is confirmed. 100/100/200 is the one refusal that carries a reason;
  // an empty place before or a failed lookup after is refused without one.
  struct Case {
    std::string scriptPlace, before, open;
    bool found, confirmed;
    std::string reason;
  } cases[] = {
      {"100", "100", "100", true, true, ""},
      {"0", "0", "0", true, false, ""},
      {"100", "100", "200", true, false, "it belongs to a different place than the one open in Studio"},
      {"100", "", "100", true, false, ""},
      {"100", "100", "", false, false, ""},
  };
  for (const Case& c : cases) {
    openPlace(c.open, c.found);
    auto [confirmed, reason] = codexScriptRemovalConfirmed(nullptr, "k", c.before, change(c.scriptPlace));
    EXPECT_EQ(confirmed, c.confirmed) << c.scriptPlace << c.before << c.open;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(RemovedScripts, AConfirmedRemovalSetsTheEditAsideAndForgetsTheScript) {
  std::string local = mirrorBaseDir() + "/100/src/Workspace/Door.server.lua";
  write(local, "new\n");
  // Mapping and baseline are stored first, so that their absence at the end shows the drop removed
  // them.
  upsertScriptMapping("removed-chat", "game.Workspace.Door", ScriptMapping{local, "old\n", "Script"});
  writeScriptBaselineRecord("game.Workspace.Door", "Script", local, "old\n");

  auto [keptAt, ok] = codexDropRemovedScript("removed-chat", change("100", local));
  ASSERT_TRUE(ok);
  std::string prefix = dir_ + "/userdata/removed-scripts/100/";
  ASSERT_TRUE(keptAt.starts_with(prefix)) << keptAt;
  EXPECT_TRUE(keptAt.ends_with("Z/src/Workspace/Door.server.lua")) << keptAt;
  EXPECT_EQ(read(keptAt), "new\n");
  EXPECT_FALSE(fs::exists(local));
  base::Json note = base::parseJson(read(keptAt + ".removed.json")).value();
  std::vector<std::string> keys;
  for (auto it = note.begin(); it != note.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"baseline", "localPath", "note", "placeId", "removedAt", "scriptPath",
                                            "scriptType"}));
  // Looks at the raw text because parsing would hide the layout: two-space indent with baseline as
  // the first key.
  EXPECT_TRUE(read(keptAt + ".removed.json").starts_with("{\n  \"baseline\": \"old\\n\",\n"));
  EXPECT_EQ(note["localPath"], local);
  ScriptMapping m;
  EXPECT_FALSE(getScriptMapping("removed-chat", "game.Workspace.Door", &m));
  scriptBaselineRecord rec;
  EXPECT_FALSE(loadScriptBaseline(local, &rec));
}

TEST_F(RemovedScripts, ARefusedOrOutsideDropMovesNothing) {
  std::string local = mirrorBaseDir() + "/100/src/Workspace/Door.server.lua";
  // This text differs from the "new\n" recorded as the edit, so the drop must leave both the file
  // and the mapping alone.
  write(local, "edited again\n");
  upsertScriptMapping("removed-chat", "game.Workspace.Door", ScriptMapping{local, "old\n", "Script"});
  auto [refusedAt, refused] = codexDropRemovedScript("removed-chat", change("100", local));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(fs::exists(local));
  ScriptMapping m;
  EXPECT_TRUE(getScriptMapping("removed-chat", "game.Workspace.Door", &m));

  // A link at the mirror path is never read through.
  fs::remove(local);
  // The link's target holds exactly the expected edit, so a content check that read through the
  // link would pass. The refusal can only come from the link itself.
  write(dir_ + "/secret", "new\n");
  fs::create_symlink(dir_ + "/secret", local);
  EXPECT_FALSE(codexDropRemovedScript("removed-chat", change("100", local)).second);

  std::string outside = dir_ + "/project/Door.lua";
  write(outside, "new\n");
  auto [keptAt, ok] = codexDropRemovedScript("removed-chat", change("100", outside));
  EXPECT_TRUE(ok);
  // A file outside the mirror stays where it is and its own path is returned, yet the chat still
  // forgets the script.
  EXPECT_EQ(keptAt, outside);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(getScriptMapping("removed-chat", "game.Workspace.Door", &m));
}

TEST_F(RemovedScripts, PruningKeepsTheNewest200AndNothingOlderThan14Days) {
  std::string root = dir_ + "/pruned";
  auto now = std::chrono::system_clock::now();
  // Makes 201 folders aged 1 to 201 minutes, one more than the limit, so only the 201-minute one
  // has to go.
  for (int i = 0; i < 201; ++i) fs::create_directories(root + "/100/" + codexRemovedScriptStamp(now - (i + 1) * 1min));
  std::string oldest = root + "/100/" + codexRemovedScriptStamp(now - 201min);
  codexPruneRemovedScripts(root, now);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(root + "/100/" + codexRemovedScriptStamp(now - 200min)));

  std::string aged = dir_ + "/aged";
  fs::create_directories(aged + "/200/" + codexRemovedScriptStamp(now - 15 * 24h));
  fs::create_directories(aged + "/300/not-a-stamp");
  // A name that is no stamp has its age taken from the modification time, so that is set back 15
  // days; "recent" keeps its fresh time and survives.
  fs::last_write_time(aged + "/300/not-a-stamp", fs::file_time_type::clock::now() - 15 * 24h);
  fs::create_directories(aged + "/300/recent");
  codexPruneRemovedScripts(aged, now);
  EXPECT_FALSE(fs::exists(aged + "/200"));  // its place folder went with it
  EXPECT_FALSE(fs::exists(aged + "/300/not-a-stamp"));
  EXPECT_TRUE(fs::exists(aged + "/300/recent"));
  EXPECT_EQ(codexRemovedScriptStamp(std::chrono::system_clock::time_point(1741944605123456789ns)),
            "20250314T093005.123456789Z");
}

}  // namespace removed_scripts_test
}  // namespace kavrino::sourcecontrol
