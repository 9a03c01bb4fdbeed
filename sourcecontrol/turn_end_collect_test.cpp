/*
 * Runs the collection against real files and the shared mapping, mirror place and session stores.
 * The fixture writes a script's file together with its mapping and can shift modification times,
 * and most expectations reduce a change to one string of kind and reason. The tests take the
 * mapped pass, other chats and the cutoff, the mirror walk, its entry limit and moved scripts in
 * turn, partly through single passes and partly through the whole collection.
 */
#include "sourcecontrol/turn_end_collect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agentenv/session_manager.h"
#include "session/session.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_places.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace turn_end_collect_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TurnEndCollect : public TempDirTest {
 protected:
  // The stores are keyed by chat id and outlive the fixture, so what a test left there is removed
  // by id, or it would reach later tests.
  void TearDown() override {
    for (const std::string& id : sessions_) {
      removeScriptMappingsForSession(id);
      codexClearMirrorPlacesForSession(id);
      agentenv::sessionManager().Remove(id);
    }
    TempDirTest::TearDown();
  }
  // Ids must pass through here before anything is stored under them, because TearDown cleans up
  // only the ids listed.
  std::string session(const std::string& id) {
    sessions_.push_back(id);
    return id;
  }
  // A place folder has to sit directly below the mirror base, or codexIsPlaceMirrorRoot rejects
  // it.
  std::string root(const std::string& place) { return mirrorBaseDir() + "/" + place; }
  // Maps a script at its own mirror file with the given baseline and file text.
  std::string mapScript(const std::string& sid, const std::string& path, const std::string& baseline,
                        const std::string& fileText, const std::string& place = "100") {
    // The file name is derived with the same type that goes into the mapping, so the script counts
    // as the owner of its file when another mapping shares it.
    std::string local = root(place) + "/" + studioPathToLocalPath(path, "Script");
    write(local, fileText);
    ScriptMapping m;
    m.LocalPath = local;
    m.OriginalContent = baseline;
    m.ScriptType = "Script";
    m.PlaceID = place;
    upsertScriptMapping(sid, path, m);
    return local;
  }
  static void setMtime(const std::string& path, WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits the count into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000
    // ns. Access and modification time get the same value.
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  std::vector<std::string> sessions_;
};

// ":" means the change is present and not blocked, since kind and reason are both empty; "absent"
// means there is no change for the path.
std::string reasonOf(const codexChangeList& changes, const std::string& path) {
  for (const auto& c : changes) {
    if (c.ScriptPath == path) return c.BlockedKind + ":" + c.BlockedReason;
  }
  return "absent";
}

// Puts the outcomes of the mapped pass side by side in one chat: unedited, edited, missing, not a
// regular file, and shared.
TEST_F(TurnEndCollect, MappedScripts) {
  std::string sid = session("collect-mapped");
  // The file is the placeholder followed by the baseline, so it equals the baseline once stripped.
  mapScript(sid, "game.Workspace.Same", "print(1)\n", std::string(newScriptPlaceholderText) + "print(1)\n");
  std::string edited = mapScript(sid, "game.Workspace.Edited", "a\n", "b\n");
  std::string gone = mapScript(sid, "game.Workspace.Gone", "a\n", "b\n");
  fs::remove(gone);
  // Writing the file first creates its parent folders; the file then gives way to a folder of the
  // same name.
  std::string folder = mapScript(sid, "game.Workspace.Folder", "a\n", "");
  fs::remove(folder);
  fs::create_directories(folder);
  std::string link = mapScript(sid, "game.Workspace.Link", "a\n", "");
  fs::remove(link);
  write(dir_ + "/secret.txt", "secret\n");
  // The link leads to a readable regular file, so the expected "isn't a regular file" shows that
  // the link itself was judged and not its target.
  fs::create_symlink(dir_ + "/secret.txt", link);
  // Two mappings on Owner's file: Owner is collected, Other is blocked.
  std::string owned = mapScript(sid, "game.Workspace.Owner", "a\n", "owned edit\n");
  ScriptMapping other{owned, "a\n", "Script"};
  upsertScriptMapping(sid, "game.Workspace.Other", other);
  // A shared file named after neither blocks both.
  std::string shared = root("100") + "/src/Workspace/Neither.server.lua";
  write(shared, "x\n");
  // The file's key ends in neither P's nor Q's file name, so the owner is empty and both mappings
  // are blocked.
  upsertScriptMapping(sid, "game.Workspace.P", ScriptMapping{shared, "a\n", "Script"});
  upsertScriptMapping(sid, "game.Workspace.Q", ScriptMapping{shared, "a\n", "Script"});

  codexChangeList changes = collectMappedScriptChangesContext(nullptr, scriptMappingsForSession(sid));
  const std::string notRegular = "unconfirmed:it isn't a regular file, so it wasn't checked";
  const std::string sharedReason = "unconfirmed:its local file now belongs to another script, so it wasn't saved";
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Same"), "absent");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Edited"), ":");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Gone"), "absent");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Folder"), notRegular);
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Link"), notRegular);
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Owner"), ":");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Other"), sharedReason);
  EXPECT_EQ(reasonOf(changes, "game.Workspace.P"), sharedReason);
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Q"), sharedReason);
  for (const auto& c : changes) {
    if (c.ScriptPath != "game.Workspace.Edited") continue;
    EXPECT_EQ(c.BaselineContent, "a\n");
    EXPECT_EQ(c.EditedContent, "b\n");
    EXPECT_EQ(c.PlaceID, "100");
    EXPECT_EQ(c.LocalPath, edited);
  }
  // Sorted by Studio path.
  EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end(),
                             [](const auto& a, const auto& b) { return a.ScriptPath < b.ScriptPath; }));
}

// Two chats map the same two files. While the other one is processing, the cutoff decides what is
// reported; once it is idle, both edits belong to this chat again.
TEST_F(TurnEndCollect, AnotherProcessingChatAndTheCutoff) {
  std::string sid = session("collect-me");
  std::string busy = session("collect-busy");
  // Ten seconds back, so files written during the test are newer than the cutoff, while Stale is
  // set a minute older than it.
  WallTime since = std::chrono::system_clock::now() - 10s;
  std::string fresh = mapScript(sid, "game.Workspace.Fresh", "a\n", "b\n");
  std::string stale = mapScript(sid, "game.Workspace.Stale", "a\n", "b\n");
  setMtime(stale, since - 60s);
  upsertScriptMapping(busy, "game.Workspace.Fresh", ScriptMapping{fresh, "a\n", "Script"});
  upsertScriptMapping(busy, "game.Workspace.Stale", ScriptMapping{stale, "a\n", "Script"});
  auto other = session::NewClaudeSession(busy, "/work/project");
  agentenv::sessionManager().Add(busy, other);
  // A registered session holds scripts back only while it processes a request.
  other->MarkRequestStarted();

  auto collect = [&](WallTime cutoff) {
    return collectCodexTurnEndChangesContext(nullptr, sid, captureCodexScriptState(sid), cutoff);
  };
  auto [changes, incomplete] = collect(since);
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Fresh"), "not_sent:another chat is still editing it");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.Stale"), "absent");
  auto [zeroCut, zeroIncomplete] = collect(WallTime{});
  // With no cutoff nothing shows that the edit was made in this turn, so even Fresh is left to the
  // other chat.
  EXPECT_EQ(reasonOf(zeroCut, "game.Workspace.Fresh"), "absent");
  EXPECT_FALSE(zeroIncomplete);

  other->MarkRequestFinished();
  auto [idle, idleIncomplete] = collect(since);
  EXPECT_EQ(reasonOf(idle, "game.Workspace.Fresh"), ":");
  // The cutoff applies to mapped scripts only when another chat holds them, so the old edit is
  // reported now.
  EXPECT_EQ(reasonOf(idle, "game.Workspace.Stale"), ":");
}

// Calls the walk directly with its own roots and sets, so neither the mapped pass nor the claims
// affect the result.
TEST_F(TurnEndCollect, PlaceMirrorFiles) {
  std::string sid = session("collect-mirror");
  WallTime since = std::chrono::system_clock::now() - 10s;
  codexNoteMirrorPlaces(sid, {"200", "300"});
  std::string src = root("200") + "/src/ServerScriptService/";
  write(src + "Main.LUA", "upper\n");
  write(src + "Other.luau", "luau\n");
  write(src + "Old.lua", "old\n");
  // Older than the cutoff, so it is dropped before its content is read.
  setMtime(src + "Old.lua", since - 60s);
  fs::create_symlink(src + "Main.LUA", src + "Link.lua");  // not followed: reported, never read
  // A file with a baseline record of a script the chat maps is not reported; one read
  // elsewhere is reported as not read in this chat.
  std::string mappedLocal = mapScript(sid, "game.Workspace.Mapped", "a\n", "a\n", "200");
  std::string recorded = root("300") + "/src/Workspace/Mapped.server.lua";
  write(recorded, "edited\n");
  writeScriptBaselineRecord("game.Workspace.Mapped", "Script", recorded, "a\n");
  std::string foreign = root("300") + "/src/Workspace/Foreign.server.lua";
  write(foreign, "edited\n");
  writeScriptBaselineRecord("game.Workspace.Foreign", "Script", foreign, "a\n");
  // A root outside the mirror base is never walked.
  write(dir_ + "/project/src/Hidden.lua", "x\n");

  // The hints are empty, so the mapped script's files are held back by its Studio path alone.
  std::set<std::string> known = {"game.Workspace.Mapped"}, hints;
  auto [changes, incomplete] = collectPlaceMirrorScriptChangesContext(
      nullptr, {dir_ + "/project", root("200"), root("300")}, known, hints, {}, since);
  EXPECT_FALSE(incomplete);
  std::vector<std::string> paths;
  for (const auto& c : changes) paths.push_back(c.ScriptPath + "|" + c.BlockedReason);
  // The link has only a local path, whose leading slash sorts before "game"; the other two follow
  // in byte order, ServerScriptService before Workspace. Main has no baseline record, so its path
  // is inferred and its reason is empty.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       src + "Link.lua|it isn't a regular file, so it wasn't checked",
                       "game.ServerScriptService.Main|",
                       "game.Workspace.Foreign|it wasn't read from Studio in this chat",
                   }));
  // The set is changed in place, which is how a second file recorded for the same script would be
  // passed over.
  EXPECT_TRUE(known.count("game.Workspace.Foreign"));
  (void)mappedLocal;
}

// The 19996 numbered files and the four other entries make 20000, which still fits. One more file
// in A, which is walked before B, makes Late.lua entry 20001, and the walk stops before reaching
// it.
TEST_F(TurnEndCollect, LargeRootStopsAtItsLimitAndTheNextRootIsWalked) {
  WallTime since = std::chrono::system_clock::now() - 10s;
  std::string big = root("400") + "/src/A";
  fs::create_directories(big);
  // "src", "A", "B" and Late.lua count too: the root holds exactly the limit.
  for (int i = 0; i < kCodexMirrorScanMaxEntries - 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05d.txt", i);
    ::close(::open((big + name).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  write(root("400") + "/src/B/Late.lua", "late\n");
  write(root("500") + "/src/Next.lua", "next\n");
  std::set<std::string> known, hints;
  auto [changes, incomplete] =
      collectPlaceMirrorScriptChangesContext(nullptr, {root("400"), root("500")}, known, hints, {}, since);
  EXPECT_FALSE(incomplete);  // exactly at the limit
  ASSERT_EQ(changes.size(), 2u);

  ::close(::open((big + "/g.txt").c_str(), O_CREAT | O_WRONLY, 0644));
  // The second run starts from an empty set, so nothing left by the first can hide a file.
  known.clear();
  auto [over, overIncomplete] =
      collectPlaceMirrorScriptChangesContext(nullptr, {root("400"), root("500")}, known, hints, {}, since);
  EXPECT_TRUE(overIncomplete);
  // Late.lua is lost to the limit, while Next.lua is still found because the second root counts
  // from zero.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].ScriptPath, "game.Next");
}

// Takes three moves through the whole collection: one whose edit is handed over, one whose target
// has its own edits, and one whose old file wasn't touched after the move.
TEST_F(TurnEndCollect, MovedAwayClaims) {
  std::string sid = session("collect-moved");
  WallTime movedAt = std::chrono::system_clock::now() - 5s;
  // Moved A → B; A's old file was edited after the move and B's file has no edits.
  std::string newFile = mapScript(sid, "game.Workspace.B", "base\n", "base\n");
  std::string oldFile = root("100") + "/" + studioPathToLocalPath("game.Workspace.A", "Script");
  write(oldFile, "edited at old\n");
  // Written so that the test can see the record disappear together with the old file.
  writeScriptBaselineRecord("game.Workspace.A", "Script", oldFile, "base\n");
  recordScriptMovedAway(sid, "game.Workspace.A", {"game.Workspace.B", "Script", movedAt});
  // Moved C → D where D has its own edits.
  mapScript(sid, "game.Workspace.D", "base\n", "own edit\n");
  std::string oldC = root("100") + "/" + studioPathToLocalPath("game.Workspace.C", "Script");
  write(oldC, "edited at old C\n");
  recordScriptMovedAway(sid, "game.Workspace.C", {"game.Workspace.D", "Script", movedAt});
  // Moved E → F, E's file untouched since well before the move.
  std::string oldE = root("100") + "/" + studioPathToLocalPath("game.Workspace.E", "Script");
  write(oldE, "old\n");
  // Two seconds before the move is outside the one-second margin, so the file isn't claimed. The
  // cutoff used below is the move time itself, so the walk passes over it as well.
  setMtime(oldE, movedAt - 2s);
  recordScriptMovedAway(sid, "game.Workspace.E", {"game.Workspace.F", "Script", movedAt});

  auto [changes, incomplete] =
      collectCodexTurnEndChangesContext(nullptr, sid, captureCodexScriptState(sid), movedAt);
  EXPECT_FALSE(fs::exists(oldFile));
  // The old text now sits in B's file, which differs from the baseline "base\n", so the mapped
  // pass reports B as an ordinary edit.
  EXPECT_EQ(read(newFile), "edited at old\n");
  scriptBaselineRecord rec;
  EXPECT_FALSE(loadScriptBaseline(oldFile, &rec));
  ASSERT_GE(changes.size(), 3u);
  // Claims come before mapped scripts, so C is first although B sorts ahead of it.
  EXPECT_EQ(changes[0].ScriptPath, "game.Workspace.C");
  EXPECT_EQ(changes[0].BlockedReason,
            "it was edited at its old local file after it was moved to game.Workspace.D, which has its own edits; "
            "re-apply the change in D's local file");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.B"), ":");
  // D's own edit isn't blocked; only the text left at C's old file is.
  EXPECT_EQ(reasonOf(changes, "game.Workspace.D"), ":");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.E"), "absent");
  EXPECT_EQ(reasonOf(changes, "game.Workspace.A"), "absent");
}

// A blank id must give an empty snapshot, and a path that trims to nothing has no segments and so
// doesn't parse.
TEST_F(TurnEndCollect, BlankChatAndLookupParsing) {
  codexScriptStateSnapshot snap = captureCodexScriptState("  ");
  EXPECT_TRUE(snap.Mappings.empty());
  EXPECT_TRUE(snap.Roots.empty());
  EXPECT_TRUE(codexStudioPathLookupParses("game.Workspace.Door"));
  EXPECT_TRUE(codexStudioPathLookupParses("game.Workspace[\"Main Loop\"]"));
  // The decoded name contains a quote, which the lookup check rejects, while the space in "Main
  // Loop" is accepted.
  EXPECT_FALSE(codexStudioPathLookupParses("game.Workspace[\"a\\\"b\"]"));
  EXPECT_FALSE(codexStudioPathLookupParses("  "));
}

}  // namespace turn_end_collect_test
}  // namespace kavrino::sourcecontrol
