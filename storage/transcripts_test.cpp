/*
 * Checks the transcript lookup against real files, links and FIFOs built in temporary folders,
 * with the environment variables it reads replaced for the length of each test. The first tests
 * pin down the building blocks: the candidate homes and roots, the folder walk, prefix matching,
 * project folder names and capped line reading. The later ones run whole lookups, where those
 * blocks combine: roots come from the environment, the walk gives candidates in byte order, and a
 * capped read of each decides whether its content fits. Expected paths are spelled out by hand, so
 * they pin the order and the exact text of results.
 */
#include "storage/transcripts.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing_deep_tree.h"
#include "platform/user_dirs.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace transcripts_test {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;
using Lines = std::vector<std::string>;

// Resolves links in the temporary folder's path, so expectations joined from it by hand still
// match if a lookup reports the resolved form. A path that cannot be resolved comes back
// unchanged. The buffer must hold PATH_MAX bytes, which realpath requires of a buffer handed to
// it.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Every variable the candidate lists read, cleared; USER names nobody under /mnt/c.
void isolate(ScopedEnv& env, const std::string& home) {
  // Call this before setting CODEX_HOME, USERPROFILE or CLAUDE_CONFIG_DIR for a test, because it
  // clears all three; the tests below add theirs afterwards.
  env.set("HOME", home)
      .set("USER", "kavrino-transcripts-test-nobody")
      .unset("USERPROFILE")
      .unset("CODEX_HOME")
      .unset("CLAUDE_CONFIG_DIR");
}

// Creates the link's parent folders first, since symlink does not. The assertion needs a void
// function and leaves this helper alone: the calling test is marked failed but runs on.
void symlinkOrFail(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Builds one entry without a line end, so the caller chooses LF, CR LF or none. The padding goes
// after the id, which lets a test stretch the line past a byte cap while the id stays near its
// start. Both strings go in unescaped and must be valid inside JSON quotes.
std::string sessionMeta(const std::string& id, const std::string& padding = "") {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":"/w","pad":")" + padding + R"("}})";
}

TEST(TranscriptHomes, CandidateListsFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;  // "" unsets
    Lines codexHomes, sessionsRoots, claudeHomes, claudeRoots;
  };
  // In the first case CODEX_HOME keeps its trailing slash, so it and "/Users/ana/.codex" count as
  // two homes; their sessions roots are cleaned and fall together into one. In the last case a
  // blank CODEX_HOME drops out, and USERPROFILE equal to HOME adds nothing.
  const std::vector<Case> cases = {
      {{{"CODEX_HOME", "/Users/ana/.codex/"}, {"HOME", "/Users/ana"}, {"USER", "ana"}},
       {"/Users/ana/.codex/", "/Users/ana/.codex", "/mnt/c/Users/ana/.codex"},
       {"/Users/ana/.codex/sessions", "/mnt/c/Users/ana/.codex/sessions"},
       {"/Users/ana", "/mnt/c/Users/ana"},
       {"/Users/ana/.claude/projects", "/mnt/c/Users/ana/.claude/projects"}},
      // No USER: the last element of the home folder; the CLI's own folder comes first.
      {{{"HOME", " /home/bo/ "}, {"USERPROFILE", " /win/bo "}, {"CLAUDE_CONFIG_DIR", "/cfg"}},
       {"/home/bo/.codex", "/win/bo/.codex", "/mnt/c/Users/bo/.codex"},
       {"/home/bo/.codex/sessions", "/win/bo/.codex/sessions", "/mnt/c/Users/bo/.codex/sessions"},
       {"/home/bo/", "/win/bo", "/mnt/c/Users/bo"},
       {"/cfg/projects", "/home/bo/.claude/projects", "/win/bo/.claude/projects", "/mnt/c/Users/bo/.claude/projects"}},
      {{{"CODEX_HOME", "  "}, {"HOME", "/h"}, {"USER", "h"}, {"USERPROFILE", "/h"}},
       {"/h/.codex", "/mnt/c/Users/h/.codex"},
       {"/h/.codex/sessions", "/mnt/c/Users/h/.codex/sessions"},
       {"/h", "/mnt/c/Users/h"},
       {"/h/.claude/projects", "/mnt/c/Users/h/.claude/projects"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // A variable the case does not mention is unset rather than left alone, so values from the
    // developer's own shell cannot add entries to the lists.
    for (const char* name : {"CODEX_HOME", "HOME", "USER", "USERPROFILE", "CLAUDE_CONFIG_DIR"}) {
      auto it = c.env.find(name);
      if (it == c.env.end()) env.unset(name);
      else env.set(name, it->second);
    }
    // Names the failing case by its first Codex home; front() needs that list to be non-empty,
    // which holds for each case above.
    SCOPED_TRACE(c.codexHomes.front());
    EXPECT_EQ(getCodexHomes(), c.codexHomes);
    EXPECT_EQ(getSessionsRoots(), c.sessionsRoots);
    EXPECT_EQ(getClaudeHomes(), c.claudeHomes);
    EXPECT_EQ(getClaudeProjectsRoots(), c.claudeRoots);
  }
}

TEST(TranscriptHomes, BlankHomeFallsBackToTheAccountsHomeOrRelativeCodex) {
  ScopedEnv env;
  env.set("HOME", " ").set("USER", "ana").unset("USERPROFILE").unset("CODEX_HOME").unset("CLAUDE_CONFIG_DIR");
  // Asked only after HOME is blanked, so this is the fallback the lists themselves should meet.
  // Whether the account has a home folder depends on the machine, hence the two sets of
  // expectations.
  const std::string account = platform::homeDir();
  if (account.empty()) {
    EXPECT_EQ(getCodexHomes(), (Lines{".codex", "/mnt/c/Users/ana/.codex"}));
    EXPECT_EQ(getClaudeHomes(), (Lines{"/mnt/c/Users/ana"}));
  } else {
    EXPECT_EQ(getCodexHomes(), (Lines{account + "/.codex", "/mnt/c/Users/ana/.codex"}));
    EXPECT_EQ(getClaudeHomes(), (Lines{account, "/mnt/c/Users/ana"}));
  }
  // Trimming comes before the comparison: " a " and "a" are one entry, as are "b" and "b ", and
  // the first place of each is kept.
  EXPECT_EQ(uniqueNonEmptyStrings({" a ", "", "b", "a", " ", "b "}), (Lines{"a", "b"}));
}

TEST(WalkMatchingFiles, RegularFilesInByteOrderWithoutFollowingLinks) {
  TempDir tmp;
  const std::string root = tmp / "root";
  writeText(root + "/b/x.jsonl", "x");
  writeText(root + "/a/z.jsonl", "z");
  writeText(root + "/a/sub/y.jsonl", "y");
  writeText(root + "/B.jsonl", "B");
  writeText(tmp / "outside/o.jsonl", "o");
  symlinkOrFail(tmp / "outside", root + "/a/linked-dir");
  symlinkOrFail(tmp / "outside/o.jsonl", root + "/linked.jsonl");
  ASSERT_EQ(::mkfifo((root + "/fifo.jsonl").c_str(), 0600), 0);

  // Accepts whatever it is offered, so the absence of the links and the FIFO from the result is
  // the walk's own doing and not the filter's.
  auto all = [](const std::string&, std::string_view) { return true; };
  const std::string clean = base::cleanPath(root);
  // The root is passed with outer blanks and a "/./" tail to show it is trimmed and cleaned before
  // names are joined to it. Byte order puts "B.jsonl" (0x42) ahead of "a" (0x61), and inside "a"
  // the folder "sub" ahead of "z.jsonl".
  EXPECT_EQ(walkMatchingFiles(" " + root + "/./ ", all),
            (Lines{clean + "/B.jsonl", clean + "/a/sub/y.jsonl", clean + "/a/z.jsonl", clean + "/b/x.jsonl"}));
  EXPECT_EQ(listFilesNamed(root, "y.jsonl"), (Lines{clean + "/a/sub/y.jsonl"}));
  EXPECT_TRUE(listFilesNamed(root, "Y.jsonl").empty());

  // A root that is itself a file or a FIFO gives an empty list just like a missing or blank one;
  // none of them is reported as an error.
  for (const std::string& nothing : {root + "/B.jsonl", tmp / "missing", std::string("  "), root + "/fifo.jsonl"}) {
    EXPECT_TRUE(walkMatchingFiles(nothing, all).empty()) << nothing;
  }

  const std::string sessions = tmp / "sessions";
  for (const char* name : {"rollout-1.jsonl", "Rollout-2.jsonl", "rollout-3.JSONL", "rollout-.jsonl", "xrollout-4.jsonl"}) {
    writeText(sessions + "/2026/" + name, "{}");
  }
  // The part between "rollout-" and ".jsonl" may be empty. That name sorts first because "."
  // (0x2E) is below "1" (0x31).
  EXPECT_EQ(listRolloutFiles(sessions), (Lines{sessions + "/2026/rollout-.jsonl", sessions + "/2026/rollout-1.jsonl"}));
}

TEST(WalkMatchingFiles, StopsAtTheDepthCap) {
  TempDir tmp;
  const std::string root = tmp / "root";
  std::filesystem::create_directories(root);
  // The tree goes three levels beyond the cap. The walk must drop those levels quietly and still
  // return what lies above them, the deepest permitted file first, because a subfolder is finished
  // before the file beside it.
  ASSERT_TRUE(base::makeDeepTreeForTesting(root, base::kMaxTreeDepth + 3, "rollout-x.jsonl"));
  auto found = listRolloutFiles(root);
  ASSERT_EQ(found.size(), static_cast<size_t>(base::kMaxTreeDepth));
  EXPECT_EQ(found.front(), base::deepTreePathForTesting(base::cleanPath(root), base::kMaxTreeDepth) + "/rollout-x.jsonl");
}

TEST(PathHasPrefix, CleansAndIgnoresCase) {
  struct Case {
    const char* path;
    const char* prefix;
    bool want;
  };
  // A match must end at a separator, so "projectsX" is not below "projects". The prefix "/"
  // matches nothing here: with a slash added it becomes "//", which no cleaned path such as
  // "/srv/x" begins with. The "ÄNA" row needs Unicode folding, as lowering ASCII letters alone
  // would leave "Ä" and "ä" different.
  for (const Case& c : std::vector<Case>{
           {"/Users/Ana/.claude/projects/x.jsonl", "/users/ana/.claude/projects", true},
           {"/Users/ana/.claude/projectsX/y.jsonl", "/users/ana/.claude/projects", false},
           {"/Users/ana/.claude/projects", "/USERS/ANA/.claude/projects/", true},
           {"/a//b/../c/d", "/a/c", true},
           {"/a/c", "/a/c/d", false},
           {"C:\\Users\\Ana\\x", "c:/users/ana", true},
           {"/Users/ÄNA/x", "/users/äna", true},
           {"/srv/x", "/", false},
           {"rel/x", "rel", true},
       }) {
    EXPECT_EQ(pathHasPrefix(c.path, c.prefix), c.want) << c.path << " | " << c.prefix;
  }
}

TEST(ClaudeProjectFolder, EncodesEveryColonAndSeparator) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative project folder is resolved against the process's working folder, so the expected
  // name for "obby" has to be worked out at run time.
  std::string cwdKey = cwd;
  for (char& c : cwdKey) c = c == '/' ? '-' : c;
  // Each separator or colon gives its own dash with no merging: "C:\Work" becomes "C--Work" and a
  // leading "\\" becomes "--". Blanks, dots and underscores stay, and ".." is resolved before
  // encoding.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/Users/ana/obby", "-Users-ana-obby"},
           {" /Users/ana/obby/ ", "-Users-ana-obby"},
           {"/Users/ana/My Game.old", "-Users-ana-My Game.old"},
           {"/Users/ana/../bo/a_b", "-Users-bo-a_b"},
           {"C:\\Work\\obby", "C--Work-obby"},
           {"\\\\srv\\share", "--srv-share"},
           {"obby", cwdKey + "-obby"},
       }) {
    auto got = encodeClaudeProjectDir(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(encodeClaudeProjectDir("  ").error().text(), "missing Claude project directory");

  ScopedEnv env;
  // The session path is built from text alone; neither this home nor the project folder has to
  // exist.
  env.set("HOME", "/Users/ana");
  EXPECT_EQ(*buildClaudeSessionPath(" s1 ", "/Users/ana/obby"), "/Users/ana/.claude/projects/-Users-ana-obby/s1.jsonl");
  EXPECT_EQ(buildClaudeSessionPath("s1", "").error().text(), "missing Claude project directory");
}

TEST(ReadJSONLPrefix, KeepsWholeLinesWithinTheCaps) {
  TempDir tmp;
  struct Case {
    std::string content;
    int maxLines;
    size_t maxBytes;
    Lines want;
  };
  // The line cap counts kept lines only: with a cap of 2, the two empty lines ahead of " x" use up
  // nothing, and its leading blank survives. A byte cap of 0 gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"a\r\n\r\nb", 0, 1 << 20, {"a", "b"}},
      {"ab\ncd", 0, 5, {"ab"}},           // the file is exactly the cap: the open last line is dropped
      {"ab\ncd", 0, 6, {"ab", "cd"}},     // it ended below the cap
      {"ab\ncd\n", 0, 6, {"ab", "cd"}},   // a line feed right at the cap
      {"ab\ncdef\n", 0, 5, {"ab"}},       // a line cut by the cap
      {"\n\n x\ny\nz\n", 2, 1 << 20, {" x", "y"}},
      {"\r\n\r\n", 0, 1 << 20, {}},
      {"a\n", 0, 0, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = tmp / ("f" + std::to_string(i));
    writeText(path, cases[i].content);
    auto got = readJSONLPrefix(path, cases[i].maxLines, cases[i].maxBytes);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, cases[i].want) << "case " << i;
  }
  // A line longer than the read buffer arrives whole.
  const std::string longLine(10000, 'q');
  writeText(tmp / "long", longLine + "\nnext\n");
  EXPECT_EQ(*readJSONLPrefix(tmp / "long", 1, 1 << 20), Lines{longLine});

  // A missing file keeps the system's error number, so callers can tell it from a file that is
  // present but unsuitable, such as the folder on the next line.
  EXPECT_EQ(readJSONLPrefix(tmp / "missing", 1, 10).error().sysErrno(), ENOENT);
  EXPECT_FALSE(readJSONLPrefix(tmp.path(), 1, 10));
  // A FIFO in a transcript's place fails at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(readJSONLPrefix(tmp / "fifo", 1, 10).error().hasKind("not_regular"));
  EXPECT_FALSE(readFileShared(tmp / "fifo"));
  EXPECT_FALSE(openFileShared(tmp / "fifo"));
  EXPECT_EQ(*readFileShared(tmp / "long"), longLine + "\nnext\n");
}

TEST(ClaudeSessionContent, FirstNonEmptySessionIdDecides) {
  TempDir tmp;
  std::string noId;
  for (int i = 0; i < 20; ++i) noId += R"({"type":"summary"})" "\n";
  struct Case {
    std::string content;
    std::string want;  // empty: valid; "%p" stands for the path
  };
  // Lines that are not JSON, not an object, or hold an empty or numeric id are passed over, so the
  // third case is decided by its fifth line. In the fourth, "S1" settles the matter as a mismatch
  // although "s1" follows: ids are compared with case, and later lines are not consulted.
  for (const Case& c : std::vector<Case>{
           {"", "Claude session file is empty: %p"},
           {"\n\r\n", "Claude session file is empty: %p"},
           {"not json\n[1]\n{\"sessionId\":\"\"}\n{\"sessionId\":5}\n{\"sessionId\":\"s1\"}\n", ""},
           {"{\"sessionId\":\"S1\"}\n{\"sessionId\":\"s1\"}\n", "Claude session mismatch in %p"},
           {noId + "{\"sessionId\":\"s1\"}\n", "Claude session id s1 was not found in %p"},
       }) {
    const std::string path = tmp / "t.jsonl";
    writeText(path, c.content);
    auto got = validateClaudeSessionContent(path, " s1 ");
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.content;
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().text(), base::replaceAll(c.want, "%p", path));
    }
  }
}

// Gives each lookup test a private home whose ".claude/projects" is the first projects root until
// a test sets CLAUDE_CONFIG_DIR. The folder path is resolved before the environment is built on
// it, and both derive from the same temporary folder, so expected and found paths share one
// spelling.
class ClaudeLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = realPath(tmp.path());
    isolate(env, dir + "/home");
    projects = dir + "/home/.claude/projects";
  }
  // The id stands on the second line, so the content check has to read past an entry without one.
  // File name and id are separate arguments, which lets a test plant a file whose content belongs
  // to another session.
  void writeSession(const std::string& path, const std::string& id) {
    writeText(path, "{\"type\":\"summary\"}\n{\"sessionId\":\"" + id + "\"}\n");
  }
  TempDir tmp;
  ScopedEnv env;
  std::string dir, projects;
};

TEST_F(ClaudeLookup, DirectFolderTheCliUsesFirstThenOurs) {
  const std::string project = dir + "/work/My Game.old";
  std::filesystem::create_directories(project);
  std::string cliKey = project;
  // For "My Game.old" this gives "My-Game-old", while the other key keeps the blank and the dot.
  // The cast matters because isalnum is undefined for negative char values, which bytes above 0x7F
  // can be.
  for (char& c : cliKey) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  std::string ourKey = project;
  for (char& c : ourKey) c = c == '/' ? '-' : c;
  // Guards the test's premise: with equal keys both writes would hit one file and the order of the
  // two folders would go untested.
  ASSERT_NE(cliKey, ourKey);

  // Only this system's folder exists at first, so the lookup has to fall through to it. The other
  // one is added afterwards and must then take over for the same id.
  writeSession(projects + "/" + ourKey + "/s1.jsonl", "s1");
  auto got = resolveClaudeSessionPath("s1", project);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->FilePath, projects + "/" + ourKey + "/s1.jsonl");
  EXPECT_EQ(got->LogicalPath, "claude/projects/" + ourKey + "/s1.jsonl");

  writeSession(projects + "/" + cliKey + "/s1.jsonl", "s1");
  got = resolveClaudeSessionPath(" s1 ", project);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FilePath, projects + "/" + cliKey + "/s1.jsonl");
  EXPECT_EQ(got->LogicalPath, "claude/projects/" + cliKey + "/s1.jsonl");

  // A direct file of another session is the answer; the valid copy elsewhere is not sought.
  writeSession(projects + "/" + cliKey + "/s2.jsonl", "other");
  writeSession(projects + "/elsewhere/s2.jsonl", "s2");
  got = resolveClaudeSessionPath("s2", project);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Claude session mismatch in " + projects + "/" + cliKey + "/s2.jsonl");
  // Without a project folder the search finds it.
  got = resolveClaudeSessionPath("s2", " ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LogicalPath, "claude/projects/elsewhere/s2.jsonl");

  // A FIFO at the direct path fails without blocking.
  ASSERT_EQ(::mkfifo((projects + "/" + cliKey + "/s3.jsonl").c_str(), 0600), 0);
  got = resolveClaudeSessionPath("s3", project);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().hasKind("not_regular"));
}

TEST_F(ClaudeLookup, SearchTakesTheFirstValidCopyInByteOrder) {
  env.set("CLAUDE_CONFIG_DIR", dir + "/cfg");
  writeSession(dir + "/cfg/projects/a/s1.jsonl", "not-s1");
  writeSession(dir + "/cfg/projects/b/deep/s1.jsonl", "s1");
  writeSession(projects + "/a/s1.jsonl", "s1");
  // "0-linked" sorts before "a" and leads to a valid copy, so a walk that followed links would
  // return the wrong path here.
  symlinkOrFail(projects + "/a", dir + "/cfg/projects/0-linked");

  auto got = resolveClaudeSessionPath("s1", "");
  ASSERT_TRUE(got) << got.error().text();
  // "a/s1.jsonl" comes first but holds another id. In a search, unlike at a direct path, that only
  // moves on to the next candidate, and the copy under the home folder is not reached.
  EXPECT_EQ(got->FilePath, dir + "/cfg/projects/b/deep/s1.jsonl");
  EXPECT_EQ(got->LogicalPath, "claude/projects/b/deep/s1.jsonl");
  // A path outside the projects roots keeps just its file name, so "x" disappears.
  EXPECT_EQ(buildClaudeLogicalPath("/nowhere/x/s1.jsonl"), "claude/projects/s1.jsonl");

  struct Case {
    const char* id;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{" ", "missing Claude session id"},
                                        {"s9", "Claude session file not found for s9"},
                                        {"../a/s1", "invalid Claude session id ../a/s1"},
                                        {"..", "invalid Claude session id .."}}) {
    auto miss = resolveClaudeSessionPath(c.id, "");
    ASSERT_FALSE(miss) << c.id;
    EXPECT_EQ(miss.error().text(), c.error);
  }
}

TEST(CodexRolloutLookup, FindsTheRolloutByItsFirstEntryAcrossHomes) {
  TempDir tmp;
  const std::string dir = realPath(tmp.path());
  ScopedEnv env;
  isolate(env, dir + "/home");
  // The trailing slash on CODEX_HOME must not show up in the paths found. In byte order the three
  // homes run "ch", "home", "win", which the cases below rely on.
  env.set("CODEX_HOME", dir + "/ch/").set("USERPROFILE", dir + "/win");
  const std::string ch = dir + "/ch/sessions", home = dir + "/home/.codex/sessions", win = dir + "/win/.codex/sessions";

  // t1: every file named for it fails; the one found by its first entry wins.
  writeText(ch + "/2026/01/02/rollout-2026-01-02-t1.jsonl", "{\"type\":\"event_msg\",\"payload\":{\"id\":\"t1\"}}\n" + sessionMeta("t1"));
  writeText(home + "/2026/01/01/rollout-2026-01-01-t1.jsonl", sessionMeta("other") + "\n");
  // The blanks belong to the first line and alone use up the 4 MiB cap, so that line is cut and
  // dropped before its entry can be read.
  writeText(win + "/2026/01/03/rollout-2026-01-03-t1.jsonl", std::string(4 << 20, ' ') + sessionMeta("t1") + "\n");
  // The empty line ahead of the entry is skipped and does not count as the first one, and the CR
  // is removed with the LF.
  writeText(win + "/2025/rollout-a.jsonl", "\n" + sessionMeta("t1") + "\r\n");
  // t2: a named file comes before an earlier unnamed one.
  writeText(ch + "/2020/rollout-0.jsonl", sessionMeta("t2") + "\n");
  // This file lies in the last home and still beats "rollout-0.jsonl" in the first, because an id
  // in the file name outranks the order of the paths.
  writeText(win + "/2026/rollout-x-t2.jsonl", sessionMeta("t2") + "\n");
  // t3: a first line of over 1 MiB, in CR LF, still matches; t4's is over 4 MiB.
  writeText(home + "/2026/rollout-t3.jsonl", sessionMeta("t3", std::string(1 << 20, 'p')) + "\r\n{}\r\n");
  writeText(home + "/2026/rollout-t4.jsonl", sessionMeta("t4", std::string(4 << 20, 'p')) + "\n");
  // t5 only behind a link.
  writeText(dir + "/elsewhere/rollout-t5.jsonl", sessionMeta("t5") + "\n");
  symlinkOrFail(dir + "/elsewhere", ch + "/linked");
  symlinkOrFail(dir + "/elsewhere/rollout-t5.jsonl", ch + "/rollout-link-t5.jsonl");

  struct Case {
    const char* id;
    std::string path, logical, error;
  };
  // For "t1" the three files named for it fail in turn: the first opens with another entry type,
  // the second has another id, the third is cut by the cap. The unnamed files are then tried in
  // order until "rollout-a.jsonl" fits. "T1" finds nothing because thread ids are compared with
  // case.
  for (const Case& c : std::vector<Case>{
           {" t1 ", win + "/2025/rollout-a.jsonl", "codex/sessions/2025/rollout-a.jsonl", ""},
           {"t2", win + "/2026/rollout-x-t2.jsonl", "codex/sessions/2026/rollout-x-t2.jsonl", ""},
           {"t3", home + "/2026/rollout-t3.jsonl", "codex/sessions/2026/rollout-t3.jsonl", ""},
           {"t4", "", "", "could not find Codex rollout for thread t4"},
           {"t5", "", "", "could not find Codex rollout for thread t5"},
           {"T1", "", "", "could not find Codex rollout for thread T1"},
           {"  ", "", "", "missing Codex thread id"},
       }) {
    auto got = resolveCodexRolloutPath(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.id << ": " << got.error().text();
      EXPECT_EQ(got->FilePath, c.path) << c.id;
      // The logical path leaves out which home the file came from, so it starts with
      // "codex/sessions/" for all three homes.
      EXPECT_EQ(got->LogicalPath, c.logical) << c.id;
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace transcripts_test
}  // namespace kavrino::storage
