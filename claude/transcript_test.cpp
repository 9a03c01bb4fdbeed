/*
 * Pins how a conversation id and a working directory become a transcript path, which state the
 * file there is given, and what a session then does about it. Two plain tests cover the key and
 * the configuration home. The fixture tests work in a scratch root that CLAUDE_CONFIG_DIR points
 * into, and they collect the session's notices in one vector that is not cleared between steps, so
 * the expected sizes are running totals. The last test feeds files recorded from the CLI through
 * the same functions.
 */
#include "claude/transcript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"
#include "session/session.h"

namespace kavrino::claude {

using session::NewClaudeSession;
using session::StreamCallback;

namespace transcript_test {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), saved_(base::env::lookup(name_)) {
    base::env::set(name_, value);
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again instead of being left set to an empty
    // string.
    if (saved_) {
      base::env::set(name_, *saved_);
    } else {
      base::env::unset(name_);
    }
  }

 private:
  // Must stay declared before saved_: members are initialised in declaration order, and the lookup
  // for saved_ reads name_ after the constructor's parameter has been moved from.
  std::string name_;
  std::optional<std::string> saved_;
};

// Creates the parent folders first, so callers may name a key folder that does not exist yet. A
// failed ASSERT_TRUE leaves only this helper: the test is marked failed, but its body goes on.
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::atomicWriteFile(p.string(), text));
}

// One line of each kind the CLI writes into a transcript.
const char* kHandMadeTranscript =
    R"({"type":"summary","summary":"Tower build","leafUuid":"b2"})"
    "\n"
    R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"role":"user","content":"build a tower"},)"
    R"("uuid":"a1","timestamp":"2026-12-14T10:00:00.000Z","cwd":"/Users/ann/Game","sessionId":"S","version":"2.1.0"})"
    "\n"
    R"({"parentUuid":"a1","isSidechain":false,"type":"assistant","message":{"role":"assistant","model":"m",)"
    R"("content":[{"type":"text","text":"Done."}]},"uuid":"b2","sessionId":"S"})"
    "\n";

TEST(ClaudeProjectKeyTest, Keys) {
  struct Case {
    std::string path;
    std::string key;
    bool found;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // outside the Basic Multilingual Plane
  // The limit counts UTF-16 code units, not bytes. "/" plus 199 letters is 200 and passes; 200
  // letters make 201 and fail. An emoji counts as two: 1 + 197 + 2 = 200 passes, 1 + 198 + 2 = 201
  // fails. The two bytes of the accented letter give one "-", and so does the invalid byte FF.
  // That literal is split before "a" because a hex escape would otherwise take the letter in as a
  // further digit.
  const Case cases[] = {
      {"/Users/ann/My Game", "-Users-ann-My-Game", true},
      {"/private/tmp/a b.c_d", "-private-tmp-a-b-c-d", true},
      {"/x/" + emoji, "-x---", true},
      {"/x/caf\xC3\xA9", "-x-caf-", true},
      {"/x/\xFF" "a", "-x--a", true},
      {"/" + std::string(199, 'a'), "-" + std::string(199, 'a'), true},
      {"/" + std::string(200, 'a'), "", false},
      {"/" + std::string(197, 'a') + emoji, "-" + std::string(197, 'a') + "--", true},
      {"/" + std::string(198, 'a') + emoji, "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProjectKey k = claudeCLIProjectKey(c.path);
    EXPECT_EQ(k.found, c.found);
    EXPECT_EQ(k.key, c.key);
  }
}

TEST(ClaudeConfigHomeTest, BlankSettingFallsBackToTheHomeFolder) {
  {
    ScopedEnv env("CLAUDE_CONFIG_DIR", "  /srv/claude-cfg \n");
    EXPECT_EQ(claudeCLIConfigHome(), "/srv/claude-cfg");
  }
  // The first ScopedEnv has gone out of scope here, so this one saves the value that the test
  // started with. A setting of nothing but spaces must count as not set.
  ScopedEnv env("CLAUDE_CONFIG_DIR", "   ");
  EXPECT_EQ(claudeCLIConfigHome(), base::joinPath(platform::homeDir(), ".claude"));
}

// A scratch CLI configuration home and a project folder for one test.
class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/transcript-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // root is assigned only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    configHome = root + "/cfg";
    project = root + "/proj";
    // Only the project folder is created. The configuration home stays absent until a test writes
    // below it, and the persistence test needs that for its first check.
    fs::create_directories(project);
    env.emplace("CLAUDE_CONFIG_DIR", configHome);
  }
  void TearDown() override {
    env.reset();
    // The overload with an error code does not throw on a file system error, so a failed clean-up
    // cannot fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Where the CLI keeps the transcripts of the project folder.
  std::string keyFolder() {
    // The key is made from the resolved working directory, not from project itself, because the
    // temporary folder may be reached through a symbolic link and the code under test resolves it
    // too.
    return configHome + "/projects/" + claudeCLIProjectKey(claudeCLIWorkingDir(project)).key;
  }
  StreamCallback recorder() {
    // Each call makes a new callback onto the same vector. It captures the fixture, so it must not
    // be called after the test has ended.
    return [this](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  }

  std::string root, configHome, project;
  // Optional because its value depends on the scratch root, which is known only once SetUp runs;
  // TearDown resets it to restore the variable.
  std::optional<ScopedEnv> env;
  std::vector<desktopwire::StreamMessage> sent;
};

TEST_F(TranscriptTest, WorkingDirectoryFollowsLinksAndTheTemporaryFolder) {
  fs::create_symlink(project, root + "/link");
  // The expected value is resolved as well, since the scratch root may itself lie behind a link.
  // The spaces around the argument check the trimming.
  EXPECT_EQ(claudeCLIWorkingDir(" " + root + "/link "), *base::evalSymlinks(project));
  ScopedEnv tmp("TMPDIR", project);
  EXPECT_EQ(claudeCLIWorkingDir(""), *base::evalSymlinks(project));
}

TEST_F(TranscriptTest, PathUsesTheExistingFolderOfAnotherCase) {
  const std::string id = "0f4c2a9e-6b1d-4e27-9a53-7c1e8d2b4f60";
  // The three lookups depend on the order in which folders appear: with none the key itself is
  // used, with only "-Users-Ann-Game" that folder is taken, and once "-Users-ann-Game" exists too
  // the exact match wins.
  TranscriptPath exactOnly = claudeCLITranscriptPath(id, "/Users/ann/Game");
  ASSERT_TRUE(exactOnly.found);
  EXPECT_EQ(exactOnly.path, configHome + "/projects/-Users-ann-Game/" + id + ".jsonl");

  fs::create_directories(configHome + "/projects/-Users-Ann-Game");
  EXPECT_EQ(claudeCLITranscriptPath(id, "/Users/ann/Game").path,
            configHome + "/projects/-Users-Ann-Game/" + id + ".jsonl");
  fs::create_directories(configHome + "/projects/-Users-ann-Game");
  EXPECT_EQ(claudeCLITranscriptPath(id, "/Users/ann/Game").path,
            configHome + "/projects/-Users-ann-Game/" + id + ".jsonl");

  EXPECT_FALSE(claudeCLITranscriptPath("  ", "/Users/ann/Game").found);
  // The id becomes a file name, so one with path separators must be refused; otherwise the path
  // would lead out of the key folder.
  EXPECT_FALSE(claudeCLITranscriptPath("../../secrets", "/Users/ann/Game").found);
}

TEST_F(TranscriptTest, States) {
  struct Case {
    const char* name;
    std::string content;  // written to the file unless absent
    bool write;
    claudeTranscriptState state;
  };
  // The fourth case is 4096 + 904 = 5000 bytes. The probe reads 4096 of them and sees only blanks,
  // but a file longer than the probe must not be called empty, so it counts as present.
  const Case cases[] = {
      {"hand-made transcript", kHandMadeTranscript, true, claudeTranscriptState::present},
      {"zero bytes", "", true, claudeTranscriptState::empty},
      {"ten blank lines", std::string(10, '\n'), true, claudeTranscriptState::empty},
      {"text after 4096 blank bytes", std::string(4096, ' ') + std::string(904, 'x'), true,
       claudeTranscriptState::present},
      {"missing", "", false, claudeTranscriptState::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = keyFolder() + "/t.jsonl";
    // The folder must exist in each case, or the "missing" case would come out as unknown, like
    // the path in no-folder below.
    fs::create_directories(keyFolder());
    // Clears the file left by the previous case; removing an absent file is not an error.
    fs::remove(path);
    if (c.write) writeText(path, c.content);
    TranscriptInspection got = inspectClaudeTranscript(path);
    EXPECT_EQ(String(got.state), String(c.state));
    EXPECT_EQ(got.error.has_value(), c.state == claudeTranscriptState::missing);
  }

  EXPECT_EQ(inspectClaudeTranscript(root + "/no-folder/t.jsonl").state, claudeTranscriptState::unknown);
  fs::create_directories(root + "/dir.jsonl");
  TranscriptInspection dir = inspectClaudeTranscript(root + "/dir.jsonl");
  EXPECT_EQ(dir.state, claudeTranscriptState::unreadable);
  ASSERT_TRUE(dir.error);
  EXPECT_EQ(dir.error->text(), root + "/dir.jsonl is a directory");
  // The enum has a fixed underlying type, so 9 is a valid value to cast even though no enumerator
  // has it.
  EXPECT_EQ(String(static_cast<claudeTranscriptState>(9)), "unknown");
}

TEST_F(TranscriptTest, PreflightReplacesOnlyAConversationWithUnusableHistory) {
  auto s = NewClaudeSession("preflight-chat", project);
  std::string old = s->claudeSession;
  fs::create_directories(keyFolder());  // the CLI knows the folder, but not this conversation

  EXPECT_FALSE(preflightClaudeResume(*s, "prompt", recorder()));  // no history: nothing to resume
  EXPECT_EQ(s->claudeSession, old);

  s->hasHistory = true;
  writeText(keyFolder() + "/" + old + ".jsonl", kHandMadeTranscript);
  EXPECT_FALSE(preflightClaudeResume(*s, "prompt", recorder()));
  EXPECT_TRUE(sent.empty());

  // Two line feeds are only white space, so the state turns from present to empty and the
  // conversation can no longer be resumed.
  writeText(keyFolder() + "/" + old + ".jsonl", "\n\n");
  s->contextMessages.push_back({"user", "build a tower"});
  EXPECT_TRUE(preflightClaudeResume(*s, "prompt", recorder()));
  EXPECT_NE(s->claudeSession, old);
  EXPECT_FALSE(s->hasHistory);
  EXPECT_TRUE(s->forceContextReconstruction);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "claude_session_notice");
  base::Json notice = *base::parseJson(sent[0].Content);
  EXPECT_EQ(notice["reason"], "claude_session_not_found");
  EXPECT_EQ(notice["text"], claudeTranscriptWarningText(keyFolder(), false));

  // At most one notice per session carries the warning.
  emitClaudeSessionNotice(*s, recorder(), "claude_session_not_found", keyFolder(), false);
  // The second notice is still sent, but it carries the reason alone, without the text.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Content, R"({"reason":"claude_session_not_found"})");
}

TEST_F(TranscriptTest, PersistenceCheckWarnsOnceWhenTheCLIDidNotSave) {
  auto s = NewClaudeSession("persist-chat", project);
  checkClaudeTranscriptPersisted(*s, recorder());
  EXPECT_TRUE(sent.empty());  // no projects folder: the CLI keeps its files elsewhere

  // Cleared by hand so that the next call really checks, whatever the first one recorded.
  s->transcriptPersistChecked = false;
  // The projects folder alone is enough for the warning; the key folder inside it is still absent.
  fs::create_directories(configHome + "/projects");
  checkClaudeTranscriptPersisted(*s, recorder());
  checkClaudeTranscriptPersisted(*s, recorder());
  ASSERT_EQ(sent.size(), 1u);
  base::Json notice = *base::parseJson(sent[0].Content);
  EXPECT_EQ(notice["reason"], "claude_transcript_not_persisted");
  EXPECT_EQ(notice["text"],
            "Claude couldn't save this chat's history to " + keyFolder() +
                ", so each new message rebuilds the conversation and long runs may lose context. Check that this "
                "folder is writable.");

  // A fresh conversation is checked again; a saved one raises nothing.
  s->resetClaudeSessionForFreshStart();
  // The path is built after the reset, from the conversation id that the session holds by then.
  writeText(keyFolder() + "/" + s->claudeSession + ".jsonl", kHandMadeTranscript);
  checkClaudeTranscriptPersisted(*s, recorder());
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(s->transcriptPersistChecked);
}

// The transcript and output stream that the real Claude Code CLI wrote for a conversation
// of two turns in the working folder /tmp/cli_probe/proj, its configuration home being
// /tmp/cli_probe/cfg.
TEST_F(TranscriptTest, TranscriptWrittenByTheRealCLI) {
  const std::string fixtures = std::string(KAVRINO_SOURCE_DIR) + "/tests/fixtures/claude/";
  const std::string id = "0f4c2a9e-6b1d-4e27-9a53-7c1e8d2b4f60";
  const std::string cliProject = "/tmp/cli_probe/proj";
  auto transcript = base::readFile(fixtures + "transcript-two-turns.jsonl");
  auto stream = base::readFile(fixtures + "stream-two-turns.jsonl");
  ASSERT_TRUE(transcript && stream);

  // The CLI names its project folder in its init event; our key must be that folder.
  auto init = base::parseJson(stream->substr(0, stream->find('\n')));
  ASSERT_TRUE(init);
  // The recorded memory path lies inside the CLI's project folder, so it reveals the folder name
  // that the CLI itself chose.
  std::string memory = (*init)["memory_paths"]["auto"].get<std::string>();
  const std::string cliHome = "/tmp/cli_probe/cfg";
  ProjectKey key = claudeCLIProjectKey(cliProject);
  ASSERT_TRUE(key.found);
  EXPECT_EQ(memory, cliHome + "/projects/" + key.key + "/memory/");
  // Every conversation line of the transcript belongs to that conversation and folder.
  for (std::string_view line : base::split(*transcript, '\n')) {
    if (line.empty()) continue;
    auto entry = base::parseJson(line);
    ASSERT_TRUE(entry) << line;
    // Other kinds of line, such as a summary, need not carry a session id or a working directory.
    if ((*entry)["type"] == "user" || (*entry)["type"] == "assistant") {
      EXPECT_EQ((*entry)["sessionId"], id);
      EXPECT_EQ((*entry)["cwd"], cliProject);
    }
  }

  // Laid out where the CLI keeps it, the transcript is found and resumable.
  std::string path = configHome + "/projects/" + key.key + "/" + id + ".jsonl";
  writeText(path, *transcript);
  // The expected path uses the key of cliProject as written, so the test relies on link resolution
  // leaving that path unchanged.
  auto s = NewClaudeSession("real-cli-chat", cliProject);
  s->claudeSession = id;
  // Without history the preflight has nothing to resume and would return false whatever the file
  // held.
  s->hasHistory = true;
  TranscriptInspection state = claudeResumeTranscriptState(*s);
  EXPECT_EQ(state.path, path);
  EXPECT_EQ(state.state, claudeTranscriptState::present);
  EXPECT_FALSE(preflightClaudeResume(*s, "prompt", recorder()));
  checkClaudeTranscriptPersisted(*s, recorder());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(s->claudeSession, id);

  // The same file cut to nothing is not resumable: the chat moves to a fresh conversation.
  writeText(path, "");
  EXPECT_TRUE(preflightClaudeResume(*s, "ensure_persistent_process", recorder()));
  EXPECT_NE(s->claudeSession, id);
}

}  // namespace
}  // namespace kavrino::claude
