/*
 * Runs trackWriteToolUse and processToolResult against real files and collects the diffs they
 * would send. The fixture builds a project folder with a marker file and installs fake hooks that
 * record their arguments. Each test then plays the CLI's part: it announces a tool use, writes the
 * file and hands in the result, and the order of these steps decides whether the tracker's copy
 * was taken in time. Projects live below the working folder, because files in temporary folders
 * are never tracked.
 */
#include "claude/write_tracking.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::PendingWrite;

namespace write_tracking_test {

namespace fs = std::filesystem;

// Creates missing parent folders too. ASSERT_TRUE returns only from this helper, so a failed write
// is reported while the calling test goes on.
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::atomicWriteFile(p.string(), text));
}

// A folder that no temporary-path rule matches: project folders in /tmp are never tracked.
std::string makeProjectDir(const std::string& under) {
  std::string tmpl = under + "/write-tracking-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer. It returns
  // null on failure, which becomes an empty path for the caller to check.
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// One call of the send hook, together with the context line count given to the diff hook just
// before it.
struct SentDiff {
  std::string sessionID, messageID;
  int64_t index;
  ScriptDiffFields diff;
  int contextLines;
};

class WriteTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeProjectDir(fs::current_path().string());
    ASSERT_FALSE(root.empty());
    // Inside a temporary folder every script would be refused and the tests would fail for a
    // reason unrelated to the code. TearDown still runs after a skip, so it must not rely on the
    // session, which does not exist yet at this point.
    if (isTempPath(root + "/")) GTEST_SKIP() << "the working folder is a temporary folder";
    project = root + "/My Game";
    fs::create_directories(project);
    // This marker makes the folder a Rojo project; without it isFileInProjectDir refuses every
    // file.
    writeText(fs::path(project) / "default.project.json", "{}");
    ScriptDiffHooks hooks;
    hooks.generateDiffWithContext = [this](const std::string& before, const std::string& after, int context) {
      lastContext = context;
      return base::dumpJson(base::Json::array({before, after}));
    };
    hooks.generateMessageID = [] { return std::string("msg_1_1"); };
    hooks.GetScriptTypeFromRojo = [](const std::string&, const std::string&) { return std::string("Script"); };
    hooks.sendDiffToUIContext = [this](const std::string& sessionID, const std::string& messageID, int64_t index,
                                       const ScriptDiffFields& d) -> base::Status {
      sent.push_back({sessionID, messageID, index, d, lastContext});
      return {};
    };
    setScriptDiffHooks(hooks);
    s = NewClaudeSession("write-tracking-chat", project);
    s->SetMessageIndex(6);
  }
  void TearDown() override {
    // The hooks capture the fixture, so they are replaced before it is destroyed.
    setScriptDiffHooks({});
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  base::Json writeInput(const std::string& path) { return base::Json{{"file_path", path}, {"content", "x"}}; }
  // Counts the entries under the tracker's own lock, as the code under test does.
  size_t pending() {
    std::lock_guard lock(s->diffTracker->mu);
    return s->diffTracker->pendingWrites.size();
  }

  std::string root, project;
  ClaudeSessionPtr s;
  int lastContext = 0;
  std::vector<SentDiff> sent;
};

TEST_F(WriteTrackingTest, SuccessfulWriteOfAProjectScriptSendsOneDiff) {
  std::string file = project + "/src/server/Main.server.lua";
  writeText(file, "print('old')\n");
  // Reads the old text from disk, so it has to come between the two writes.
  trackWriteToolUse(*s, "toolu_w", "Write", writeInput(file));
  writeText(file, "print('new')\n");
  processToolResult(*s, "toolu_w", true);
  processToolResult(*s, "toolu_w", true);  // a second result finds nothing pending

  ASSERT_EQ(sent.size(), 1u);
  const SentDiff& d = sent[0];
  EXPECT_EQ(d.sessionID, "write-tracking-chat");
  EXPECT_EQ(d.messageID, "msg_1_1");
  // The index given to SetMessageIndex in SetUp arrives unchanged with the diff.
  EXPECT_EQ(d.index, 6);
  EXPECT_EQ(d.contextLines, 4);
  EXPECT_EQ(d.diff.path, "src/server/Main.server.lua");
  EXPECT_EQ(d.diff.localPath, file);
  EXPECT_EQ(d.diff.fileName, "Main.server.lua");
  EXPECT_EQ(d.diff.scriptType, "Script");
  EXPECT_TRUE(d.diff.isFileSync);
  EXPECT_EQ(d.diff.originalContent, "print('old')\n");
  EXPECT_EQ(d.diff.editedContent, "print('new')\n");
  EXPECT_EQ(d.diff.diff, base::dumpJson(base::Json::array({"print('old')\n", "print('new')\n"})));
}

// Covers the other project marker and a file that does not exist when its tool use arrives.
// Switching projectDir on the living session is enough, since it is read at each call.
TEST_F(WriteTrackingTest, ExternalFileSyncProjectAndANewFileOutsideSrc) {
  std::string synced = root + "/synced";
  writeText(fs::path(synced) / ".kavrino.json", R"({"hasFileSync":true})");
  s->projectDir = synced;
  std::string file = synced + "/Shared/Util.lua";  // created by the write itself
  // "MultiEdit" contains "edit" once lowered, so the strings are recorded. The number given as
  // new_string is not text and is stored as an empty string.
  trackWriteToolUse(*s, "toolu_e", "MultiEdit", base::Json{{"file_path", file}, {"old_string", "a"}, {"new_string", 2}});
  {
    std::lock_guard lock(s->diffTracker->mu);
    // The reference points into the map, and processToolResult later locks the same mutex and
    // erases the entry, so both end with this block.
    const PendingWrite& p = s->diffTracker->pendingWrites.at("toolu_e");
    EXPECT_TRUE(p.IsEdit);
    EXPECT_EQ(p.OldString, "a");
    EXPECT_EQ(p.NewString, "");
    EXPECT_EQ(p.OriginalContent, "");
  }
  writeText(file, "return {}\n");
  processToolResult(*s, "toolu_e", true);
  ASSERT_EQ(sent.size(), 1u);
  // With no "/src/" to start from, the shown path is the full one.
  EXPECT_EQ(sent[0].diff.path, file);
  EXPECT_EQ(sent[0].diff.originalContent, "");
}

TEST_F(WriteTrackingTest, WritesThatAreNotTracked) {
  // Lies outside root, so TearDown does not remove it and the test does so at its end.
  std::string tmpProject = makeProjectDir("/tmp");
  ASSERT_FALSE(tmpProject.empty());
  writeText(fs::path(tmpProject) / "game.project.json", "{}");
  std::string plain = root + "/plain";
  fs::create_directories(plain);
  std::string notSynced = root + "/not-synced";
  writeText(fs::path(notSynced) / ".kavrino.json", R"({"hasFileSync":"yes"})");

  struct Case {
    const char* name;
    std::string projectDir;
    std::string file;
  };
  // Each case breaks one condition. "My Game-old" shares the project's name as a prefix but lacks
  // the slash after it, ".luau" does not end in ".lua", and a hasFileSync of "yes" is not a
  // boolean. The project in /tmp has a valid marker and is still refused because of its path.
  const Case cases[] = {
      {"luau script", project, project + "/src/Main.luau"},
      {"outside the project", project, root + "/My Game-old/src/Main.lua"},
      {"temporary file", project, "/tmp/kavrino/src/Main.lua"},
      {"project in a temporary folder", tmpProject, tmpProject + "/src/Main.lua"},
      {"no project marker", plain, plain + "/src/Main.lua"},
      {"file sync not a boolean", notSynced, notSynced + "/src/Main.lua"},
      {"empty path", project, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->projectDir = c.projectDir;
    trackWriteToolUse(*s, "toolu_n", "Write", writeInput(c.file));
    EXPECT_EQ(pending(), 0u);
  }
  s->projectDir = project;
  // An input that is not an object is dropped before any member is looked up.
  trackWriteToolUse(*s, "toolu_n", "Write", base::Json::array({1}));
  EXPECT_EQ(pending(), 0u);

  // The temporary folder itself is never a project, whatever it holds.
  auto savedTmp = base::env::lookup("TMPDIR");
  // Makes the valid project the temporary root. The earlier value, or its absence, is restored
  // afterwards so that other tests see the environment they expect, and the last check shows that
  // the same path is accepted again.
  base::env::set("TMPDIR", project);
  EXPECT_FALSE(isFileInProjectDir(*s, project + "/src/Main.lua"));
  if (savedTmp) {
    base::env::set("TMPDIR", *savedTmp);
  } else {
    base::env::unset("TMPDIR");
  }
  EXPECT_TRUE(isFileInProjectDir(*s, project + "/src/Main.lua"));

  std::error_code ec;
  fs::remove_all(tmpProject, ec);
}

// Three ways to send nothing: a failed result, an edit without effect and an id that was never
// tracked. None of them may leave an entry behind.
TEST_F(WriteTrackingTest, FailedOrUnchangedResultsSendNothing) {
  std::string file = project + "/src/Main.lua";
  writeText(file, "local x = 1\n");

  trackWriteToolUse(*s, "toolu_f", "Edit", writeInput(file));
  writeText(file, "local x = 2\n");
  processToolResult(*s, "toolu_f", false);
  processToolResult(*s, "toolu_f", true);  // the failed result already took the pending write

  // The file now holds "local x = 2\n" from the step before. The copy and the later reading are
  // equal and no CLI record is given, so the write counts as unchanged.
  trackWriteToolUse(*s, "toolu_u", "Edit", writeInput(file));
  processToolResult(*s, "toolu_u", true);  // the edit left the file as it was

  processToolResult(*s, "toolu_never_seen", true);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pending(), 0u);
}

// The CLI writes the file right after it prints the tool use; when the copy taken then
// already holds the new text, the CLI's record of the file before the tool decides.
TEST_F(WriteTrackingTest, TheCLIsOriginalStandsInForACopyTakenAfterTheWrite) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file before the tool
    std::string after;
    bool writtenBeforeToolUse;
    std::string record;  // "tool_use_result"; FILE stands for the file's path
    std::optional<std::string> sentOriginal;  // nothing: no diff
  };
  // The record matters only when the copy equals the final text. In the first CRLF case they
  // differ, so the copy with its "\r\n" is sent although the record has "\n". In the second they
  // are equal, and so is the record once line ends are converted, so nothing is sent. The record
  // of "FILE.bak" names another path and is ignored, which leaves the late copy looking unchanged.
  const Case cases[] = {
      {"a new file, copy too late", std::nullopt, "print('hi')\n", true,
       R"({"type":"create","filePath":"FILE","content":"print('hi')\n","originalFile":null})", ""},
      {"an edit, copy too late", "local a = 1\n", "local a = 2\n", true,
       R"({"filePath":"FILE","oldString":"1","newString":"2","originalFile":"local a = 1\n"})", "local a = 1\n"},
      {"no record, copy too late", "local a = 1\n", "local a = 2\n", true, "", std::nullopt},
      {"a record of another file", "local a = 1\n", "local a = 2\n", true,
       R"({"filePath":"FILE.bak","originalFile":"local a = 1\n"})", std::nullopt},
      // In time, the copy's bytes stand even where the CLI's text has other line ends.
      {"copy in time, CRLF", "a\r\nb\r\n", "a\r\nc\r\n", false, R"({"filePath":"FILE","originalFile":"a\nb\n"})",
       "a\r\nb\r\n"},
      {"a write that changed nothing, CRLF", "a\r\n", "a\r\n", false, R"({"filePath":"FILE","originalFile":"a\n"})",
       std::nullopt},
      {"a write that changed nothing", "a\n", "a\n", true, R"({"filePath":"FILE","originalFile":"a\n"})", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // Every case gets its own file and id. The first one needs a path where nothing exists, and
    // text left by an earlier case would otherwise become the original of the next.
    std::string file = project + "/src/Case" + std::to_string(n) + ".lua";
    std::string id = "toolu_c" + std::to_string(n++);
    if (c.before) writeText(file, *c.before);
    // This write comes before or after the tracking call depending on the case, which decides
    // whether the tracker's copy holds the new text or the old.
    if (c.writtenBeforeToolUse) writeText(file, c.after);
    trackWriteToolUse(*s, id, "Write", writeInput(file));
    if (!c.writtenBeforeToolUse) writeText(file, c.after);
    // The real path is only known now, so it is put into the record here. "FILE.bak" turns into
    // the path with ".bak" added.
    processToolResult(*s, id, true, base::replaceAll(c.record, "FILE", file));
    if (!c.sentOriginal) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].diff.originalContent, *c.sentOriginal);
    EXPECT_EQ(sent[0].diff.editedContent, c.after);
  }
}

// The markers match in any case and with backslashes, but only as whole folder names: "tmpgame" is
// not "/tmp/", and "/source/" is not "/src/".
TEST(WriteTrackingPathsTest, TempPathsAndPathsFromSrc) {
  EXPECT_TRUE(isTempPath("/var/folders/xy/T/proj/a.lua"));
  EXPECT_TRUE(isTempPath("C:\\Users\\ann\\AppData\\Local\\Temp\\a.lua"));
  EXPECT_TRUE(isTempPath("/private/TMP/a.lua"));
  EXPECT_FALSE(isTempPath("/Users/ann/tmpgame/a.lua"));
  EXPECT_FALSE(isTempPath(""));
  EXPECT_EQ(getRelativePathFromSrc("/proj/src/A/b.lua"), "src/A/b.lua");
  EXPECT_EQ(getRelativePathFromSrc("C:\\proj\\src\\A\\b.lua"), "src/A/b.lua");
  EXPECT_EQ(getRelativePathFromSrc("/proj/source/b.lua"), "");
}

}  // namespace
}  // namespace kavrino::claude
