/*
 * Runs the tracker over files in a temporary folder and checks which script diffs come out, then
 * checks the helpers that read items and mirror paths. A tracker test hands an item to the start
 * call, rewrites the file as the command would have, and hands the item to the completion call,
 * whose pair counts posted and skipped scripts. The fixture swaps the global poster for one that
 * fills a list. Mappings and mirror places outlive a tracker, so teardown clears them for the
 * shared session name.
 */
#include "sourcecontrol/local_diff_tracker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sourcecontrol/local_script_items.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_places.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace local_diff_tracker_test {

using base::Json;

// The fixture's tests share this session, so a mapping or place left behind by one would be
// visible to the next.
constexpr const char* kSession = "diff-tracker";

struct Posted {
  int64_t index;
  DiffPost diff;
};

class TrackerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The folder has the shape the path helpers look for, "kavrino-src", then a place, then "src";
    // 4711 comes back later as the noted place.
    root_ = dir_ + "/kavrino-src/4711";
    // The old poster is kept before the swap because the new one captures this fixture and must
    // not be called once the fixture is gone.
    saved_ = localScriptDiffPoster;
    localScriptDiffPoster = [this](const std::string&, const std::string&, int64_t index,
                                   const DiffPost& d) -> base::Status {
      posted_.push_back({index, d});
      return {};
    };
  }
  void TearDown() override {
    localScriptDiffPoster = saved_;
    removeScriptMappingsForSession(kSession);
    codexClearMirrorPlacesForSession(kSession);
    TempDirTest::TearDown();
  }
  // Builds the smallest command item the tracker accepts. The default status lets one object serve
  // for both the start and the completion.
  Json command(const std::string& id, const std::string& cmd, const std::string& status = "completed") {
    return Json{{"type", "commandExecution"}, {"id", id}, {"command", cmd}, {"status", status}};
  }

  std::string root_;
  std::vector<Posted> posted_;
  decltype(localScriptDiffPoster) saved_;
  codexLocalScriptDiffTracker tracker_;
};


TEST_F(TrackerTest, ShellRedirectionIsDiffedOnceAndInPlaceEditsAreNot) {
  std::string file = root_ + "/src/ServerScriptService/Main.server.lua";
  write(file, "old\n");
  ScriptMapping m;
  m.LocalPath = file;
  // The baseline differs from the text on disk, so the assertions can tell which of the two became
  // the original side of the diff.
  m.OriginalContent = "baseline\n";
  m.ScriptType = "Script";
  upsertScriptMapping(kSession, "game.ServerScriptService.Main", m);

  Json item = command("c1", "printf 'x' > " + file);
  tracker_.observeStarted(kSession, Json::object(), item);
  // Plays the part of the command. It has to sit between the two calls, since the start call reads
  // the old text and the completion call the new one.
  write(file, "x");
  EXPECT_EQ(tracker_.observeCompleted(kSession, 3, Json::object(), item), std::make_pair(1, 0));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].index, 3);
  EXPECT_EQ(posted_[0].diff.scriptPath, "game.ServerScriptService.Main");
  EXPECT_EQ(posted_[0].diff.originalContent, "old\n");  // read when the item started
  EXPECT_EQ(posted_[0].diff.editedContent, "x");

  // The same text again (compared with the baseline: no start was seen) is not shown twice.
  Json again = command("c2", "printf 'x' > " + file);
  EXPECT_EQ(tracker_.observeCompleted(kSession, 4, Json::object(), again), std::make_pair(0, 1));

  // This command names the same file, yet an in-place edit is not taken as a write. The result is
  // therefore (0, 0), nothing tracked, and not (0, 1), tracked but skipped.
  Json sed = command("c3", "sed -i 's/x/y/' " + file);
  tracker_.observeStarted(kSession, Json::object(), sed);
  write(file, "y");
  EXPECT_EQ(tracker_.observeCompleted(kSession, 5, Json::object(), sed), std::make_pair(0, 0));

  // A failed item posts nothing and reports its snapshots as skipped.
  for (Json failed : {command("c4", "printf 'z' > " + file, "failed"),
                      Json{{"type", "commandExecution"}, {"id", "c5"}, {"command", "echo z > " + file}, {"exitCode", 1.0}}}) {
    // The two items take different routes to failure: c4 through its status text, c5 through a
    // floating-point exit code with no status at all.
    tracker_.observeStarted(kSession, Json::object(), failed);
    // The text differs in each round, "zc4" and then "zc5", so the skip cannot be explained by
    // text that was already shown.
    write(file, "z" + failed["id"].get<std::string>());
    EXPECT_EQ(tracker_.observeCompleted(kSession, 6, Json::object(), failed), std::make_pair(0, 1));
  }
  EXPECT_EQ(posted_.size(), 1u);
}

// No mapping is stored here, so the Studio path and the class have to come from the file path. The
// file does not exist yet when the item starts, which makes the original side empty.
TEST_F(TrackerTest, UnmappedNewModuleFromAFileChangeItem) {
  std::string file = root_ + "/src/ReplicatedStorage/Util.lua";
  Json item = {{"type", "fileChange"},
               {"id", "f1"},
               {"changes", Json::array({Json{{"path", file}, {"kind", Json{{"type", "add"}}}}})},
               {"status", "completed"}};
  tracker_.observeStarted(kSession, Json{{"itemId", "f1"}}, item);
  write(file, "return {}\n");
  EXPECT_EQ(tracker_.observeCompleted(kSession, 1, Json{{"itemId", "f1"}}, item), std::make_pair(1, 0));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].diff.scriptPath, "game.ReplicatedStorage.Util");
  EXPECT_EQ(posted_[0].diff.scriptType, "ModuleScript");
  EXPECT_EQ(posted_[0].diff.originalContent, "");
}

// The item shape the pinned Codex app-server sends for a shell write (recorded).
TEST_F(TrackerTest, RecordedCommandItemOfTheRealAppServer) {
  std::string file = root_ + "/src/ReplicatedStorage/Util.lua";
  // The redirection sits inside the quoted argument of bash, so the write is recognised only when
  // the inner command is examined as well.
  std::string command = "/bin/bash -lc \"printf 'return 42\\n' > " + file + "\"";
  Json item = {{"type", "commandExecution"}, {"id", "call_1"}, {"pluginId", nullptr}, {"scriptPath", nullptr},
               {"command", command}, {"cwd", dir_ + "/work"}, {"processId", "8202"}, {"source", "unifiedExecStartup"},
               {"status", "inProgress"},
               {"commandActions", Json::array({Json{{"type", "unknown"}, {"command", "printf 'return 42\\n' > " + file}}})},
               {"aggregatedOutput", nullptr}, {"exitCode", nullptr}};
  Json params = {{"item", item}, {"threadId", "t"}, {"turnId", "u"}};
  // These params carry no itemId, so the key that joins start and completion is the item's own id,
  // "call_1".
  tracker_.observeStarted(kSession, params, item);
  write(file, "return 42\n");
  item["status"] = "completed";
  // An integer exit code of 0 settles success by itself; at the start it was null, which leaves
  // the decision to the status.
  item["exitCode"] = 0;
  EXPECT_EQ(tracker_.observeCompleted(kSession, 2, params, item), std::make_pair(1, 0));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].diff.scriptPath, "game.ReplicatedStorage.Util");
  EXPECT_EQ(posted_[0].diff.localPath, file);
  codexNoteMirrorPlacesInItem(kSession, item);
  EXPECT_EQ(codexMirrorPlacesForSession(kSession), std::set<std::string>{"4711"});
}

// The rows cover both ways to a class. Main.server.lua gets Script from its suffix, while
// Door.lua, Input.lua and Util.lua begin as ModuleScript and may be changed by where they sit. The
// last two rows fail for different reasons: one has no "src" folder, the other no script suffix.
TEST(LocalScriptItems, InfersScriptsFromMirrorPaths) {
  struct Case {
    std::string path;
    std::string studio, type, file;  // empty studio: inference fails
  } cases[] = {
      {"/tmp/kavrino-src/4711/src/Workspace/Door.lua", "game.Workspace.Door", "Script", "Door.lua"},
      {"/tmp/kavrino-src/4711/src/StarterPlayer/StarterPlayerScripts/Input.lua",
       "game.StarterPlayer.StarterPlayerScripts.Input", "LocalScript", "Input.lua"},
      {"/tmp/kavrino-src/4711/src/ServerScriptService/Main.server.lua", "game.ServerScriptService.Main", "Script",
       "Main.server.lua"},
      {"src/ReplicatedStorage/Util.lua", "game.ReplicatedStorage.Util", "ModuleScript", "Util.lua"},
      {"/tmp/kavrino-src/4711/Workspace/Door.lua", "", "", ""},
      {"src/Workspace/notes.txt", "", "", ""},
  };
  for (const auto& c : cases) {
    codexInferredScript got;
    bool ok = codexInferLocalScriptMirror(c.path, &got);
    EXPECT_EQ(ok, !c.studio.empty()) << c.path;
    if (!ok) continue;
    EXPECT_EQ(got.studioPath, c.studio) << c.path;
    EXPECT_EQ(got.scriptType, c.type) << c.path;
    EXPECT_EQ(got.fileName, c.file) << c.path;
  }
}

TEST(LocalScriptItems, KeysPathsAndDepth) {
  EXPECT_EQ(codexLocalScriptDiffItemKey(Json{{"itemId", "p"}}, Json{{"id", "i"}}), "p");
  EXPECT_EQ(codexLocalScriptDiffItemKey(Json::object(), Json{{"name", "write_file"}, {"path", "src/A.lua"}}),
            "write_file src/A.lua");
  // Case, underscores and hyphens do not count in a key. "instancePath" passes here because it
  // contains "path", and it is a script path key too.
  for (const char* k : {"file_path", "File-Path", "targetFile", "instancePath"}) EXPECT_TRUE(codexLocalScriptDiffPathKey(k)) << k;
  EXPECT_FALSE(codexLocalScriptDiffPathKey("scriptPath"));
  EXPECT_TRUE(codexLocalScriptDiffScriptPathKey("scriptPath"));
  EXPECT_EQ(codexExtractLocalScriptItemScriptPaths(Json{{"scriptPath", "game.Workspace.Door"}}),
            std::vector<std::string>{"game.Workspace.Door"});
  EXPECT_TRUE(codexExtractLocalScriptItemScriptPaths(Json{{"name", "game.Workspace.Door"}}).empty());
  // Three of the headers name one file once the "a/" and "b/" sides are gone, so a single entry
  // remains; "/dev/null" names no file.
  EXPECT_EQ(codexExtractPatchFilePaths("*** Update File: src/A.lua\n--- a/src/A.lua\n+++ b/src/A.lua\n--- /dev/null\n"),
            std::vector<std::string>{"src/A.lua"});

  Json deep = {{"path", "src/A.lua"}};
  // Unwrapped, the string sits at depth 1. Five wrappers bring it to 6, the last depth visited,
  // and the sixth pushes it to 7.
  for (int i = 0; i < 5; ++i) deep = Json{{"x", deep}};
  EXPECT_EQ(codexExtractLocalScriptItemPathHints(deep).size(), 1u);  // at depth 6
  deep = Json{{"x", deep}};
  EXPECT_TRUE(codexExtractLocalScriptItemPathHints(deep).empty());
  // Hints nested in a JSON text are found too.
  EXPECT_EQ(codexExtractLocalScriptItemPathHints(Json{{"arguments", R"({"file_path":"src/B.lua"})"}}),
            std::vector<std::string>{"src/B.lua"});
}

TEST_F(TrackerTest, MirrorPlacesFromCommandsAndWorkingFolder) {
  // One command yields two places, one from the redirection target and one from the argument of
  // tee.
  codexNoteMirrorPlacesInItem(
      kSession, command("c1", "printf x > /tmp/kavrino-src/123/src/Workspace/Door.server.lua && tee "
                              "/tmp/kavrino-src/77/src/A.lua"));
  EXPECT_EQ(codexMirrorPlacesForSession(kSession), (std::set<std::string>{"123", "77"}));
  // The changed path is relative and names no place, so 555 can only come from the working folder.
  codexNoteMirrorPlacesInItem(kSession, Json{{"type", "fileChange"},
                                             {"changes", Json::array({Json{{"path", "src/Workspace/B.lua"}}})},
                                             {"cwd", "/tmp/kavrino-src/555"}});
  EXPECT_TRUE(codexMirrorPlacesForSession(kSession).count("555"));
  // A command that merely reads a mirror file leaves its place unnoted.
  codexNoteMirrorPlacesInItem(kSession, command("c2", "cat /tmp/kavrino-src/999/src/A.lua"));
  EXPECT_FALSE(codexMirrorPlacesForSession(kSession).count("999"));
  codexClearMirrorPlacesForSession(kSession);
  EXPECT_TRUE(codexMirrorPlacesForSession(kSession).empty());
}

}  // namespace local_diff_tracker_test
}  // namespace kavrino::sourcecontrol
