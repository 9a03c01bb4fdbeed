/*
 * Exercises the mapping store through its public functions: key forms, baseline and diff updates,
 * file-key comparison, hint lookup, moved-away records and removal of a chat. The store is shared
 * by the whole process, so the tests use separate chat ids and remove them at the end. The removal
 * test also writes adoption markers and a baseline record, to tell what belongs to a chat from
 * what outlives it.
 */
#include "sourcecontrol/mapping_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sourcecontrol/baselines.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

// Builds an unadopted record of type Script; tests that don't care about the baseline get
// print(1).
ScriptMapping mapping(std::string local, std::string baseline = "print(1)") {
  ScriptMapping m;
  m.LocalPath = std::move(local);
  m.OriginalContent = std::move(baseline);
  m.ScriptType = "Script";
  return m;
}

TEST(MappingStore, CanonicalKeysAndEmptyArguments) {
  // An empty chat id or an empty script path stores nothing, and the lookup also accepts a null
  // output.
  upsertScriptMapping("", "Workspace.Foo", mapping("/a"));
  upsertScriptMapping("store-1", "", mapping("/a"));
  EXPECT_FALSE(getScriptMapping("", "Workspace.Foo", nullptr));
  EXPECT_TRUE(scriptMappingsForSession("store-1").empty());

  upsertScriptMapping("store-1", "Workspace.Foo", mapping("/a"));
  ScriptMapping got;
  // Two spellings of one path reach the same record, because the key is the canonical path and not
  // the caller's text.
  ASSERT_TRUE(getScriptMapping("store-1", "game.Workspace['Foo']", &got));
  EXPECT_EQ(got.LocalPath, "/a");
  // Blank paths have no segment and are stored under their own text.
  upsertScriptMapping("store-1", "  ", mapping("/b"));
  EXPECT_EQ(scriptMappingsForSession("store-1").count("  "), 1u);
  removeScriptMappingsForSession("store-1");
}

TEST(MappingStore, BaselineUpdatesAndLocalDiffContent) {
  // A baseline update never creates a record; it fails and leaves the chat's table empty.
  EXPECT_FALSE(updateScriptMappingBaseline("store-2", "Workspace.Nope", "x", nullptr));
  EXPECT_TRUE(scriptMappingsForSession("store-2").empty());

  upsertScriptMapping("store-2", "Workspace.A", mapping("/a"));
  markScriptMappingLocalDiffContent("store-2", "game.Workspace.A", "shown");
  ScriptMapping m;
  ASSERT_TRUE(getScriptMapping("store-2", "Workspace.A", &m));
  EXPECT_EQ(m.LastLocalDiffContent, "shown");
  // A new baseline also clears the last diffed content, so "shown" must be gone after this call.
  ASSERT_TRUE(updateScriptMappingBaseline("store-2", "Workspace.A", "committed", &m));
  EXPECT_EQ(m.OriginalContent, "committed");
  EXPECT_EQ(m.LastLocalDiffContent, "");
  removeScriptMappingsForSession("store-2");
}

TEST(MappingStore, LocalFileKeys) {
  EXPECT_TRUE(sameLocalScriptFile("/a/B.lua", "/A/b.lua "));
  EXPECT_TRUE(sameLocalScriptFile("/t/src/A.lua", "/T/src//a.lua"));
  // A blank path names no file, so it doesn't even equal itself.
  EXPECT_FALSE(sameLocalScriptFile(" ", " "));

  upsertScriptMapping("store-3", "Workspace.A", mapping("/tmp/X/src/A.lua"));
  FoundScriptMapping found;
  // The lookup differs from the stored path in letter case and an extra "./", and still finds the
  // chat and the canonical script path.
  ASSERT_TRUE(findScriptMappingByLocalPath("/tmp/x/src/./a.lua", &found));
  EXPECT_EQ(found.sessionID, "store-3");
  EXPECT_EQ(found.scriptPath, "game.Workspace.A");
  removeScriptMappingsForSession("store-3");
}

TEST(MappingStore, PathHints) {
  upsertScriptMapping("store-4", "Workspace.Foo", mapping("/tmp/kavrino-src/42/src/Workspace/Foo.server.lua"));
  struct Case {
    std::string hint;
    bool matches;
  };
  // Matching works on the path inside the mirror: quotes, case and a foreign root such as /tmp/x
  // don't matter, and a bare file name is enough, but the dotted form finds nothing.
  for (const Case& c : std::vector<Case>{
           {"\"./SRC/Workspace/Foo.server.lua\"", true},
           {"/tmp/x/src/workspace/foo.server.lua", true},
           {"Foo.server.lua),", true},
           {"src.Workspace.Foo", false},
           {"Bar.server.lua", false},
       }) {
    EXPECT_EQ(getScriptMappingsByLocalPathHints("store-4", {c.hint}).size(), c.matches ? 1u : 0u) << c.hint;
  }
  // The bracket and comma go, while the quote in front of them stays.
  EXPECT_EQ(normalizeScriptMappingPathHint("'a.lua'),"), "a.lua'");
  EXPECT_EQ(normalizeScriptMappingRelativePath("src.Workspace.Foo"), "workspace/foo");
  // Two hints for one record return it once.
  auto both = getScriptMappingsByLocalPathHints("store-4", {"Foo.server.lua", "src/Workspace/Foo.server.lua"});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].ScriptPath, "game.Workspace.Foo");
  removeScriptMappingsForSession("store-4");
}

TEST(MappingStore, UpsertDropsMovedAwayRecord) {
  recordScriptMovedAway("store-5", "Workspace.Old", {"game.Workspace.New", "Script", {}});
  ASSERT_EQ(scriptsMovedAway("store-5").size(), 1u);
  // The move was recorded without the "game." prefix and is dropped through the prefixed form, so
  // both tables share one key form.
  upsertScriptMapping("store-5", "game.Workspace.Old", mapping("/o"));
  EXPECT_TRUE(scriptsMovedAway("store-5").empty());
  removeScriptMappingsForSession("store-5");
}

class SessionRemoval : public TempDirTest {};

// Removal clears records, moved-away records, registered tables and markers, and leaves
// files on disk alone.
TEST_F(SessionRemoval, ClearsTheChatOnly) {
  // Registered for the life of the process: the list outlives the test.
  static auto* cleared = new std::vector<std::string>();
  // The function also runs for later removals of other chats, hence the filter on the id.
  registerSessionScriptClear([](const std::string& id) {
    if (id.starts_with("store-6")) cleared->push_back(id);
  });
  ScriptMapping m = mapping(dir_ + "/src/A.lua");
  upsertScriptMapping("store-6", "Workspace.A", m);
  // Both chats map the same script to the same file, so only the chat id separates what must go
  // from what must stay.
  upsertScriptMapping("store-7", "Workspace.A", m);
  recordScriptMovedAway("store-6", "Workspace.Old", {"game.Workspace.A", "Script", {}});
  recordScriptAdoption("store-6", "Workspace.A", m);
  recordScriptAdoption("store-7", "Workspace.A", m);
  writeScriptBaselineRecord("Workspace.A", "Script", m.LocalPath, "base");

  removeScriptMappingsForSession("store-6");
  EXPECT_TRUE(scriptMappingsForSession("store-6").empty());
  EXPECT_TRUE(scriptsMovedAway("store-6").empty());
  EXPECT_FALSE(adoptedScriptMapping("store-6", "Workspace.A", nullptr));
  EXPECT_TRUE(adoptedScriptMapping("store-7", "Workspace.A", nullptr));
  EXPECT_TRUE(getScriptMapping("store-7", "Workspace.A", nullptr));
  // The baseline belongs to the file and not to a chat, so it survives the removal.
  EXPECT_TRUE(loadScriptBaseline(m.LocalPath, nullptr));
  EXPECT_EQ(*cleared, std::vector<std::string>{"store-6"});
  removeScriptMappingsForSession("store-7");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
