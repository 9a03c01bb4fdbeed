/*
 * Builds small Claude and Codex trees in a temporary folder, points the environment at them and
 * checks which file each lookup picks, or the exact text of its error. Modification times are set
 * by hand wherever age decides, and the files that must lose are often made newer than the right
 * one, so a missing filter shows up as a wrong path. The slug tests need no files and use the
 * plain TEST form.
 */
#include "storage/chat_sync_discovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace chat_sync_discovery_test {

using storage::testing::TempDir;
using storage::testing::writeText;

// Sets the file's modification time to a fixed second so "newest" is decided by the test.
void setMTime(const std::string& path, time_t seconds) {
  // utimensat() takes the access time first and the modification time second; both get the same
  // second here.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The values are pasted in without JSON escaping, so pass no quotes or backslashes.
std::string metaLine(const std::string& id, const std::string& cwd) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n";
}

// A private HOME, CODEX_HOME and no CLAUDE_CONFIG_DIR for every test.
class ChatSyncDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir / "home");
    env.set("CODEX_HOME", dir / "codex");
    // A value left over from the surrounding environment would add a root that is searched before
    // the private one.
    env.unset("CLAUDE_CONFIG_DIR");
    std::filesystem::create_directories(projects());
  }
  std::string projects() const { return dir / "home/.claude/projects"; }
  std::string sessions() const { return dir / "codex/sessions"; }

  TempDir dir;
  storage::testing::ScopedEnv env;
};

// The Windows path shows a run of mixed separators: ":" and "\" after the "C" become one "-",
// which gives "C-Work-obby".
TEST(ChatSyncSlugs, NormalisedNames) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/Users/ana/My Game", "-Users-ana-My-Game"},
      {"/Users/ana/my--game", "-Users-ana-my-game"},
      {"/Users/ana/obby/", "-Users-ana-obby"},
      {"C:\\Work\\obby", "C-Work-obby"},
      {"  ", ""},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeClaudeProjectSlug(c.path), c.want) << c.path;
}

// The path is absolute, so the name as passed and the absolute one coincide, and two of three
// candidates remain. They differ in "." and "_", which the CLI's form turns into "-".
TEST(ChatSyncSlugs, CLIFolderNameIsTheLastCandidate) {
  auto names = claudeProjectSlugCandidates("/nowhere/kavrino/My Game.v2_x");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "-nowhere-kavrino-My-Game.v2_x");
  EXPECT_EQ(names[1], "-nowhere-kavrino-My-Game-v2-x");
  // Names equal without regard to case count once.
  EXPECT_EQ(claudeProjectSlugCandidates("/nowhere/game").size(), 1u);
}

TEST_F(ChatSyncDiscoveryTest, ClaudeFolderMatchesWithoutRegardToCase) {
  std::string folder = projects() + "/-users-ana-my-game";
  writeText(folder + "/s1.jsonl", "{}\n");
  // In lower case each of these gives "-users-ana-my-game": the space and the double hyphen both
  // end up as one "-".
  for (const char* project : {"/Users/ana/My Game", "/Users/ana/my--game", "/USERS/ANA/MY GAME"}) {
    auto found = resolveClaudeProjectFolder(projects(), project);
    ASSERT_TRUE(found.has_value()) << project << ": " << found.error().text();
    EXPECT_EQ(*found, folder);
  }
  auto missing = resolveClaudeProjectFolder(projects(), "/Users/ana/other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no Claude project folder matched \"/Users/ana/other\"");
}

TEST_F(ChatSyncDiscoveryTest, ClaudeSessionOrNewestTranscript) {
  std::string folder = projects() + "/-p-game";
  writeText(folder + "/old.jsonl", "{}\n");
  writeText(folder + "/new.JSONL", "{}\n");
  writeText(folder + "/newest.txt", "x\n");
  std::filesystem::create_directories(folder + "/newer-folder.jsonl");
  // The two newest entries are traps: newest.txt fails on its extension and newer-folder.jsonl on
  // being a folder, which leaves new.JSONL at 2000 as the newest transcript.
  setMTime(folder + "/old.jsonl", 1000);
  setMTime(folder + "/new.JSONL", 2000);
  setMTime(folder + "/newest.txt", 3000);
  setMTime(folder + "/newer-folder.jsonl", 4000);

  // An id wins over age: old.jsonl is taken although new.JSONL is newer.
  auto byID = resolveClaudeChatFile("/p/game", "old");
  ASSERT_FALSE(byID.error) << byID.error->text();
  EXPECT_EQ(byID.path, folder + "/old.jsonl");
  EXPECT_TRUE(byID.warnings.empty());

  auto newest = resolveClaudeChatFile("/p/game", "");
  EXPECT_EQ(newest.path, folder + "/new.JSONL");
  EXPECT_TRUE(newest.warnings.empty());

  // The missing id still yields a path and no error; the warning is the only sign that another
  // session was chosen.
  auto fallback = resolveClaudeChatFile("/p/game", "gone");
  EXPECT_EQ(fallback.path, folder + "/new.JSONL");
  ASSERT_EQ(fallback.warnings.size(), 1u);
  EXPECT_EQ(fallback.warnings[0], "requested Claude session \"gone\" was not found in \"" + folder +
                                      "\"; falling back to newest session");

  // The project's folder exists here but holds no transcript, which is a different error from
  // finding no folder.
  writeText(projects() + "/-p-empty/notes.txt", "x");
  auto none = resolveClaudeChatFile("/p/empty", "");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text(), "no Claude session JSONL files found in \"" + projects() + "/-p-empty\"");
}

TEST_F(ChatSyncDiscoveryTest, CLIConfigFolderIsSearchedFirst) {
  writeText(projects() + "/-p-game/home.jsonl", "{}\n");
  std::string cli = dir / "cli-config";
  writeText(cli + "/projects/-p-game/cli.jsonl", "{}\n");
  env.set("CLAUDE_CONFIG_DIR", cli);
  // No times are set in this test, because the order of the roots decides and not the age of the
  // files.
  EXPECT_EQ(resolveClaudeChatFile("/p/game", "").path, cli + "/projects/-p-game/cli.jsonl");
  // A session only in the home folder's projects is still found by its id.
  EXPECT_EQ(resolveClaudeChatFile("/p/game", "home").path, projects() + "/-p-game/home.jsonl");
}

TEST_F(ChatSyncDiscoveryTest, CodexRolloutByNameOrByFirstEntry) {
  std::string day = sessions() + "/2026/12/15";
  // Named with the thread id: taken without reading it, even though it names another.
  writeText(day + "/rollout-a-thread-1.jsonl", metaLine("someone-else", "/elsewhere"));
  // Newest first; the ones that do not name the project are passed over.
  writeText(day + "/rollout-b.jsonl", metaLine("t2", "/P/Game/"));
  // Has the right folder, but its type is not session_meta, so the first line is refused.
  writeText(day + "/rollout-c.jsonl", R"({"type":"event_msg","payload":{"id":"t3","cwd":"/p/game"}})" "\n");
  // The good entry stands on the second line; only the first is read, and that one is empty.
  writeText(day + "/rollout-d.jsonl", "\n" + metaLine("t4", "/p/game"));
  // The upper-case name is still listed as a rollout, but its first line does not parse.
  writeText(day + "/ROLLOUT-e.JSONL", "not json\n");
  // Lacks the "rollout-" prefix, so five of the six files are listed below.
  writeText(day + "/other.jsonl", metaLine("t5", "/p/game"));
  setMTime(day + "/rollout-a-thread-1.jsonl", 1000);
  setMTime(day + "/rollout-b.jsonl", 2000);
  setMTime(day + "/rollout-c.jsonl", 3000);
  setMTime(day + "/rollout-d.jsonl", 4000);
  setMTime(day + "/ROLLOUT-e.JSONL", 5000);

  EXPECT_EQ(listCodexRolloutFiles(sessions()).size(), 5u);
  EXPECT_EQ(resolveCodexChatFile("/p/game", "thread-1").path, day + "/rollout-a-thread-1.jsonl");
  // By age the order is e, d, c, b: the first three are refused for their first lines, and b
  // matches because "/P/Game/" is cleaned and lower-cased before it is compared.
  EXPECT_EQ(resolveCodexChatFile("/p/game", "").path, day + "/rollout-b.jsonl");

  auto unknown = resolveCodexChatFile("/p/game", "nope");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->text(), "Codex thread \"nope\" not found under \"" + sessions() + "\"");
  // Here all five rollouts are tried, down to the oldest, before the lookup gives up.
  auto otherProject = resolveCodexChatFile("/q", "");
  ASSERT_TRUE(otherProject.error);
  EXPECT_EQ(otherProject.error->text(), "no Codex rollout file matched project \"/q\"");
}

TEST_F(ChatSyncDiscoveryTest, CodexWithoutRolloutsAndPipesInTheirPlace) {
  // The sessions folder does not exist yet; that reads as "no rollouts" and not as an error of its
  // own.
  auto none = resolveCodexChatFile("/p", "");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text(), "no Codex rollout files found under \"" + sessions() + "\"");

  // A pipe named like a rollout is neither listed nor read (a read would never end).
  std::filesystem::create_directories(sessions());
  ASSERT_EQ(::mkfifo((sessions() + "/rollout-fifo.jsonl").c_str(), 0600), 0);
  // Called directly, past the listing's filter, to show that the reader itself refuses a pipe.
  EXPECT_FALSE(readCodexRolloutMeta(sessions() + "/rollout-fifo.jsonl").has_value());
  // The target is written on the next line with a valid entry for "/p", so being a link is the one
  // reason this file is left out.
  std::filesystem::create_symlink(dir / "elsewhere.jsonl", sessions() + "/rollout-link.jsonl");
  writeText(dir / "elsewhere.jsonl", metaLine("t", "/p"));
  EXPECT_TRUE(listCodexRolloutFiles(sessions()).empty());
}

}  // namespace chat_sync_discovery_test
}  // namespace kavrino::storage
