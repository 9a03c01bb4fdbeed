/*
 * Checks session preparation at two levels. The fixture cases run the whole of prepareSession on
 * sessions put into the process-wide registry, then look at the returned session, the recorded
 * process teardowns and the log text. The plain cases after them call the verdict functions
 * directly with tables of inputs, which pins down the order in which conditions are judged without
 * needing a session. Table rows that prepare a session take their own chat id, and log checks that
 * could match an earlier row start from the log size noted before the call.
 */
#include "desktop/session_prep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_conn.h"
#include "session/claude_uuid.h"
#include "session/history.h"

namespace kavrino::desktop {
namespace session_prep_test {

using session::ClaudeSessionPtr;
using desktopwire::ChatMessage;
using desktopwire::InferenceRequest;

// Appends n prompts with one answer each, so a call with 3 gives three turns for userTurns to
// count and for TruncateAtUserTurn to cut.
void addUserTurns(session::ConversationHistory& h, int n) {
  for (int i = 1; i <= n; ++i) {
    h.Append(session::userTextEntry("prompt " + std::to_string(i)));
    h.AddAssistantText("answer " + std::to_string(i));
  }
}

// Answers do not count, so the result for a history filled by addUserTurns is n and not twice n.
int userTurns(const session::ConversationHistory& h) {
  int n = 0;
  for (const auto& e : h.Entries()) n += session::isUserTurn(e) ? 1 : 0;
  return n;
}

// The registry is process-wide: every case works on a chat of its own. Process kills are
// seen through the session's process teardown, the log through a file as standard error.
class PrepareSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook only notes which session was to lose its process. Both ways of getting here,
    // killProcesses(false) and a removal from the registry, must arrive with keep false.
    session::setProcessTeardown([this](session::ClaudeSession& s, bool keep) {
      EXPECT_FALSE(keep);
      killed.push_back(&s);
    });
    // mkstemp writes the chosen name into its argument, so this has to be a writable array, and
    // logPath is filled from it only afterwards.
    char tmpl[] = "/tmp/kavrino-prep-test-XXXXXX";
    logFd = ::mkstemp(tmpl);
    ASSERT_GE(logFd, 0);
    logPath = tmpl;
    base::log::setStderrForTesting(logFd);
  }
  void TearDown() override {
    // The logger lets go of the descriptor before it is closed, or a later line could be written
    // to a closed or reused one.
    base::log::setStderrForTesting(-1);
    ::close(logFd);
    ::unlink(logPath.c_str());
    // The hook captures this, so it must be gone before the fixture is destroyed.
    session::setProcessTeardown(nullptr);
  }
  // Reads the file from its start each time, so the text covers the whole test so far. A caller
  // that wants one row's lines cuts it at a size noted earlier.
  std::string log() {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The running test's name is part of the id, so equal row names in different tests do not meet
  // in the registry.
  std::string chat(const std::string& name) {
    return "prep-" + name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Registers a session that a plain request() for the same provider fits: same folder, same
  // engine. A test then changes one side to provoke a particular step.
  ClaudeSessionPtr existing(const std::string& chatID, const std::string& provider = "claude") {
    auto s = session::NewClaudeSession(chatID, "/proj");
    s->provider = provider;
    agentenv::sessionManager().Add(chatID, s);
    return s;
  }
  // The base request. Its level, high, is what the reasoning row sets against a child launched at
  // medium.
  InferenceRequest request(const std::string& chatID, const std::string& provider = "claude") {
    InferenceRequest r;
    r.SessionID = chatID;
    r.Provider = provider;
    r.ProjectDir = "/proj";
    r.ReasoningLevel = "high";
    return r;
  }
  // Besides running the preparation, this checks on each call that the registry holds the very
  // session that was returned.
  ClaudeSessionPtr prepare(const InferenceRequest& r, bool proxy = true, bool credits = false) {
    auto s = prepareSession(*conn, proxy, credits, r);
    EXPECT_EQ(agentenv::sessionManager().Get(r.SessionID), s) << "the prepared session is the registered one";
    return s;
  }
  // Compares addresses only. The caller's shared pointer keeps the session alive, so its address
  // cannot have passed to a newer session in the meantime.
  size_t killsOf(const ClaudeSessionPtr& s) { return std::count(killed.begin(), killed.end(), s.get()); }

  std::shared_ptr<wsConn> conn = std::make_shared<wsConn>(nullptr, true);
  std::vector<session::ClaudeSession*> killed;
  int logFd = -1;
  std::string logPath;
};

// Each row changes one thing in a request that would otherwise fit, and expects a different
// session object with the old one torn down.
TEST_F(PrepareSessionTest, ReplacesTheSessionWhenProjectFolderOrEngineChanged) {
  struct Case {
    std::string name;
    std::string oldProvider;
    std::function<void(InferenceRequest&)> change;
    std::string wantLog;
  };
  const Case cases[] = {
      {"dir", "claude", [](InferenceRequest& r) { r.ProjectDir = "/other"; },
       R"(Project dir changed from "/proj" to "/other" - forcing new session)"},
      {"engine", "claude", [](InferenceRequest& r) { r.Provider = "codex"; },
       R"(Provider changed from "claude" to "codex" - forcing new session)"},
      {"engine-back", "codex", [](InferenceRequest& r) { r.Provider = "claude"; },
       R"(Provider changed from "codex" to "claude" - forcing new session)"},
  };
  for (const auto& c : cases) {
    std::string id = chat(c.name);
    auto old = existing(id, c.oldProvider);
    {
      std::lock_guard lock(old->mu);
      old->persistentRunning = true;  // a healthy process does not save the session
    }
    InferenceRequest r = request(id);
    c.change(r);
    auto s = prepare(r);
    EXPECT_NE(s, old) << c.name;
    EXPECT_EQ(s->provider, r.Provider) << c.name;
    // The single teardown comes from the removal from the registry. No later step can add another,
    // because prepareSession holds no old session by the time it would compare launch settings.
    EXPECT_EQ(killsOf(old), 1u) << c.name;
    // The wanted messages differ from row to row, so searching the whole log cannot be satisfied
    // by another row's line.
    EXPECT_NE(log().find(c.wantLog), std::string::npos) << c.name;
  }
}

// Rows give what the child was launched with and what the request asks for, and expect one kill or
// none, with the session object kept in both cases.
TEST_F(PrepareSessionTest, ClaudeLaunchSettingChangesKillTheProcessOnce) {
  struct Case {
    std::string name;
    std::function<void(session::ClaudeSession&)> launched;
    std::function<void(InferenceRequest&)> change;
    std::string wantLog;  // empty: the process is kept
  };
  const Case cases[] = {
      {"all-at-once",
       [](session::ClaudeSession& s) {
         // Model, key and prompt all differ. The model is judged first, so only its line may
         // appear, and one kill covers all three.
         s.persistentModel = "claude-a";
         s.apiKey = "key-1";
         s.customPrompt = "be brief";
       },
       [](InferenceRequest& r) {
         r.Model = "claude-b";
         r.APIKey = "key-2";
         r.CustomPrompt = "be verbose";
       },
       R"(Model changed from "claude-a" to "claude-b" - killing persistent process for restart)"},
      {"model-was-empty", [](session::ClaudeSession&) {}, [](InferenceRequest& r) { r.Model = "claude-b"; }, ""},
      {"empty-key", [](session::ClaudeSession& s) { s.apiKey = "key-1"; }, [](InferenceRequest& r) { r.APIKey = ""; },
       ""},
      {"key", [](session::ClaudeSession& s) { s.apiKey = "key-1"; }, [](InferenceRequest& r) { r.APIKey = "key-2"; },
       "API key changed - killing persistent process for restart (MCP config is immutable)"},
      {"proxy", [](session::ClaudeSession& s) { s.persistentClaudeAPIProxy = true; }, [](InferenceRequest&) {},
       "Claude API proxy flag changed to false - killing persistent process for restart"},
      {"reasoning", [](session::ClaudeSession& s) { s.persistentReasoningLevel = "medium"; }, [](InferenceRequest&) {},
       R"(Reasoning level changed from "medium" to "high" - killing persistent process for restart)"},
      {"custom-prompt-cleared", [](session::ClaudeSession& s) { s.customPrompt = "x"; }, [](InferenceRequest&) {},
       "Custom prompt changed - killing persistent process for restart (system prompt is immutable)"},
  };
  for (const auto& c : cases) {
    std::string id = chat(c.name);
    auto old = existing(id);
    // Without a running child applyLaunchChanges would compare nothing. The proxy flag false
    // matches the value given to prepare, so only the row that sets it to true sees a change.
    old->persistentRunning = true;
    old->persistentClaudeAPIProxy = false;
    // Runs after the defaults above, so that a row can override them.
    c.launched(*old);
    InferenceRequest r = request(id);
    c.change(r);
    // The rows share one log and several of them write the same closing words, so the search must
    // begin at this row's own part.
    size_t logBefore = log().size();
    auto s = prepare(r, /*proxy=*/false);
    std::string logged = log().substr(logBefore);
    EXPECT_EQ(s, old) << c.name << ": a launch setting never replaces the session";
    EXPECT_EQ(killsOf(old), c.wantLog.empty() ? 0u : 1u) << c.name;
    if (!c.wantLog.empty()) {
      EXPECT_NE(logged.find(c.wantLog), std::string::npos) << c.name << "\n" << logged;
      // Searches on from the end of the wanted line; a second hit would mean that a further change
      // was reported as well.
      EXPECT_EQ(logged.find("killing persistent process", logged.find(c.wantLog) + c.wantLog.size()), std::string::npos)
          << c.name << ": only the first change is logged";
    }
  }
  // The stored key stays when the request carries none, and follows one that it carries.
  EXPECT_EQ(agentenv::sessionManager().Get(chat("empty-key"))->apiKey, "key-1");
  EXPECT_EQ(agentenv::sessionManager().Get(chat("key"))->apiKey, "key-2");
}

// A usable checkpoint at the requested index keeps the session; otherwise a new one takes over a
// copy of the history. From three user turns, each row must end with as many as its index says.
TEST_F(PrepareSessionTest, ClaudeRewind) {
  struct Case {
    std::string name;
    int64_t index;
    std::map<int64_t, std::string> checkpoints;
    bool wantSameSession;
    int wantUserTurns;
  };
  // In no-checkpoint the map has an entry for 1 while the request rewinds to 2. In
  // empty-checkpoint the entry exists but holds no id. Both must be treated as having no
  // checkpoint.
  const Case cases[] = {
      {"checkpoint", 2, {{2, "event-2"}}, true, 2},
      {"checkpoint-at-0", 0, {{0, "event-0"}}, true, 0},
      {"no-checkpoint", 2, {{1, "event-1"}}, false, 2},
      {"empty-checkpoint", 1, {{1, ""}}, false, 1},
  };
  for (const auto& c : cases) {
    std::string id = chat(c.name);
    auto old = existing(id);
    addUserTurns(*old->history, 3);
    old->hasHistory = true;
    old->turnCheckpoints = c.checkpoints;
    std::string oldClaudeID = old->claudeSession;
    InferenceRequest r = request(id);
    r.Rewind = true;
    r.MessageIndex = c.index;
    r.Messages = {{"user", "prompt 1"}, {"assistant", "answer 1"}};

    auto s = prepare(r);
    // One teardown on either path: killProcesses when there is a checkpoint, the removal from the
    // registry when the chat is rebuilt.
    EXPECT_EQ(killsOf(old), 1u) << c.name;
    EXPECT_EQ(userTurns(*s->history), c.wantUserTurns) << c.name;
    if (c.wantSameSession) {
      EXPECT_EQ(s, old) << c.name;
      EXPECT_EQ(s->resumeSessionAt, c.checkpoints.at(c.index)) << c.name;
      EXPECT_EQ(s->claudeSession, oldClaudeID) << c.name;
    } else {
      EXPECT_NE(s, old) << c.name;
      EXPECT_TRUE(s->forceContextReconstruction) << c.name;
      EXPECT_EQ(s->contextMessages.size(), 2u) << c.name;
      // In the index 1 row the fresh id comes from the reset in applyRewind alone, because
      // claudeContextVerdict asks for no rebuild below index 2.
      EXPECT_NE(s->claudeSession, oldClaudeID) << c.name << ": the rebuilt chat gets a fresh conversation";
      EXPECT_EQ(session::GetOrCreateClaudeUUID(id), s->claudeSession) << c.name;
      // The old session's history was copied, not shared with the session that was thrown away.
      EXPECT_NE(s->history, old->history) << c.name;
    }
  }
}

TEST_F(PrepareSessionTest, ClaudeIdentifierRestore) {
  // The desktop's saved conversation is taken, with its checkpoints, and remembered for the chat.
  std::string restored = chat("restore");
  auto s = existing(restored);
  InferenceRequest r = request(restored);
  // At index 3 a session without history would be rebuilt, so the flag check below also shows that
  // the restore runs before the context verdict.
  r.MessageIndex = 3;
  r.HasHistory = true;
  r.ClaudeSessionID = "11111111-2222-4333-8444-555555555555";
  r.TurnCheckpoints = {{1, "ev-1"}, {2, "ev-2"}};
  s = prepare(r);
  EXPECT_EQ(s->claudeSession, r.ClaudeSessionID);
  EXPECT_TRUE(s->hasHistory);
  EXPECT_EQ(s->turnCheckpoints, r.TurnCheckpoints);
  EXPECT_FALSE(s->forceContextReconstruction) << "a resumable conversation needs no rebuild";
  EXPECT_EQ(session::GetOrCreateClaudeUUID(restored), r.ClaudeSessionID);

  // The echo of a conversation that was started fresh restores nothing.
  std::string echo = chat("echo");
  auto fresh = existing(echo);
  // Makes the session remember that it was started fresh. The request then sends the same id back
  // with a history flag and a checkpoint, and neither may reach the session.
  std::string freshID = fresh->resetClaudeSessionForFreshStart();
  InferenceRequest e = request(echo);
  // Index 1 keeps applyContextVerdict from starting a rebuild, so the checks below see the effect
  // of the restore step only.
  e.MessageIndex = 1;
  e.HasHistory = true;
  e.ClaudeSessionID = freshID;
  e.TurnCheckpoints = {{1, "ev-1"}};
  auto same = prepare(e);
  EXPECT_FALSE(same->hasHistory);
  EXPECT_TRUE(same->turnCheckpoints.empty());
  EXPECT_NE(log().find("[RESTORE] Ignoring has_history=true echo"), std::string::npos);

  // A later message of a chat with no resumable state gets a fresh conversation and a rebuild.
  std::string later = chat("later");
  // Fixes the chat's remembered id beforehand, so that the reset shows up as a change. No session
  // is registered for this chat; prepare creates one and then replaces its id.
  std::string derived = session::GetOrCreateClaudeUUID(later);
  InferenceRequest l = request(later);
  l.MessageIndex = 2;
  auto rebuilt = prepare(l);
  EXPECT_NE(rebuilt->claudeSession, derived);
  EXPECT_EQ(session::GetOrCreateClaudeUUID(later), rebuilt->claudeSession);
  EXPECT_TRUE(rebuilt->forceContextReconstruction);
  EXPECT_NE(log().find("Reset Claude UUID to " + rebuilt->claudeSession + " for context reconstruction"),
            std::string::npos);
}

// No process is marked as running, so the changed settings end nothing: the same session comes
// back and takes over the new values.
TEST_F(PrepareSessionTest, CopiesTheRequestSettings) {
  std::string id = chat("settings");
  auto old = existing(id);
  old->contextMessages = {{"user", "kept"}};
  InferenceRequest r = request(id);
  r.APIKey = "key-9";
  r.CustomPrompt = "";
  r.ReasoningLevel = "low";
  r.MessageIndex = 1;
  auto s = prepare(r, /*proxy=*/false);
  EXPECT_EQ(s, old);
  EXPECT_EQ(s->apiKey, "key-9");
  EXPECT_FALSE(s->claudeAPIProxyEnabled);
  EXPECT_EQ(s->reasoningLevel, "low");
  EXPECT_EQ(s->GetMessageIndex(), 1);
  EXPECT_EQ(s->contextMessages.size(), 1u) << "a request without messages keeps the earlier ones";
}

// Each block takes one Codex rule through the whole preparation, so it also covers the order of
// the steps and not just the verdict behind it.
TEST_F(PrepareSessionTest, CodexThreadRules) {
  // A rewind resets the thread; only from message 2 on must the next turn rebuild.
  for (int64_t index : {1, 2}) {
    std::string id = chat("rewind" + std::to_string(index));
    auto s = existing(id, "codex");
    s->SetCodexThreadID("thread-a");
    s->hasHistory = true;
    // The request names no thread, so the one that was reset cannot come back through the restore
    // step. At index 1 nothing precedes the message; at index 2 one earlier turn has to reach the
    // new thread.
    InferenceRequest r = request(id, "codex");
    r.Rewind = true;
    r.MessageIndex = index;
    r.HasHistory = true;
    prepare(r);
    EXPECT_EQ(s->codexThreadID, "") << index;
    EXPECT_FALSE(s->hasHistory) << index;
    EXPECT_EQ(s->forceContextReconstruction, index > 1) << index;
  }

  // Without a thread or history from the desktop a stale thread goes, unless it was prewarmed.
  for (bool prewarmed : {false, true}) {
    std::string id = chat(prewarmed ? "prewarmed" : "stale");
    auto s = existing(id, "codex");
    s->SetCodexThreadID("thread-old");
    s->codexThreadPrewarmed = prewarmed;
    // Both rounds send neither a thread nor history, so the prewarm flag alone decides whether
    // thread-old is cleared or kept.
    prepare(request(id, "codex"));
    EXPECT_EQ(s->codexThreadID, prewarmed ? "thread-old" : "") << prewarmed;
  }

  // A changed custom prompt resets a thread, but a session without one is left alone.
  for (bool hasThread : {true, false}) {
    std::string id = chat(hasThread ? "prompt-thread" : "prompt-none");
    auto s = existing(id, "codex");
    if (hasThread) s->SetCodexThreadID("thread-p");
    s->customPrompt = "old";
    InferenceRequest r = request(id, "codex");
    r.CustomPrompt = "new";
    // The request still names thread-p, because the desktop does not know of the reset yet. The id
    // must end up empty all the same, which holds only while prepareSession skips the restore
    // after a reset.
    r.CodexThreadID = hasThread ? "thread-p" : "";
    r.HasHistory = hasThread;
    size_t before = log().size();
    prepare(r);
    // The thread id ends up empty in both rounds, so it takes the log to show that a reset
    // happened in just one of them.
    EXPECT_EQ(log().substr(before).find("resetting Codex thread") != std::string::npos, hasThread);
    EXPECT_EQ(s->codexThreadID, "");
  }

  // After a compaction the desktop's messages are bounded to the recent user turns.
  std::string id = chat("bounded");
  auto s = existing(id, "codex");
  s->compactedFlatUserTurns = 20;
  InferenceRequest r = request(id, "codex");
  // Thirty answered prompts make 60 messages, u0 to u29. The bounded window keeps 22 user turns,
  // and 30 - 22 = 8, so u8 is the oldest one left.
  for (int i = 0; i < 30; ++i) {
    r.Messages.push_back({"user", "u" + std::to_string(i)});
    r.Messages.push_back({"assistant", "a" + std::to_string(i)});
  }
  prepare(r);
  ASSERT_EQ(s->contextMessages.size(), 44u);  // 22 user turns, each with its answer
  EXPECT_EQ(s->contextMessages.front().Content, "u8");
}

// Works on plain strings, so neither the folders nor a session has to exist. The rows have no
// names; the inputs printed with a failure identify them.
TEST(PrepareSessionVerdicts, SessionReplace) {
  struct Case {
    const char *sessionDir, *engine, *dir, *provider;
    SessionReplace want;
  };
  const Case cases[] = {
      {"/p", "claude", "/p", "claude", SessionReplace::keep},
      {"/p", "codex", "/p", "codex", SessionReplace::keep},
      {"/p", "claude", "/q", "claude", SessionReplace::projectChanged},
      {"/p", "claude", "/q", "codex", SessionReplace::projectChanged},  // the folder is judged first
      {"/p", "claude", "/p", "codex", SessionReplace::providerChanged},
      {"/p", "codex", "/p", "claude", SessionReplace::providerChanged},
      {"/p", "claude", "/p", "", SessionReplace::providerChanged},  // a session always runs an engine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionReplaceVerdict(c.sessionDir, c.engine, c.dir, c.provider), c.want)
        << c.sessionDir << " " << c.engine << " " << c.dir << " " << c.provider;
  }
}

TEST(PrepareSessionVerdicts, CodexThreadReset) {
  // Records each pair the verdict hands to sameModel, in call order, so the last check can tell
  // which rows reached the model rule at all.
  std::vector<std::pair<std::string, std::string>> asked;
  auto sameIgnoringCase = [&](const std::string& a, const std::string& b) {
    asked.emplace_back(a, b);
    return base::equalFoldAscii(a, b);
  };
  struct Case {
    bool hasThread, promptOrSkillsChanged;
    const char *current, *requested;
    CodexThreadReset want;
  };
  // Only two rows get as far as sameModel: gpt-a against gpt-b, and the padded gpt-a against
  // GPT-A, which match once trimmed and compared without regard to case. The others are settled
  // earlier by the prompt, a missing thread or an empty model.
  const Case cases[] = {
      {true, true, "gpt-a", "gpt-b", CodexThreadReset::promptOrSkillsChanged},
      {false, true, "gpt-a", "gpt-b", CodexThreadReset::keep},  // nothing to reset
      {true, false, "gpt-a", "gpt-b", CodexThreadReset::modelChanged},
      {true, false, " gpt-a ", "GPT-A", CodexThreadReset::keep},
      {true, false, "", "gpt-b", CodexThreadReset::keep},   // no model recorded yet
      {true, false, "  ", "gpt-b", CodexThreadReset::keep},
      {true, false, "gpt-a", "", CodexThreadReset::keep},   // the request keeps the model
      {false, false, "gpt-a", "gpt-b", CodexThreadReset::keep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexThreadResetVerdict(c.hasThread, c.promptOrSkillsChanged, c.current, c.requested, sameIgnoringCase),
              c.want)
        << c.hasThread << c.promptOrSkillsChanged << " " << c.current << " " << c.requested;
  }
  // The engine's model rule sees the trimmed current model, and only when it decides.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"gpt-a", "gpt-b"}, {"gpt-a", "GPT-A"}}));
}

TEST(PrepareSessionVerdicts, RewindPlan) {
  struct Case {
    bool rewind;
    const char* provider;
    bool checkpoint;
    RewindPlan want;
  };
  // Without the rewind flag a checkpoint has no effect. For codex both checkpoint values give
  // codexReset, and the capitalised Claude shows that provider names are matched by exact case.
  const Case cases[] = {
      {false, "claude", true, RewindPlan::none},
      {false, "codex", false, RewindPlan::none},
      {true, "claude", true, RewindPlan::claudeCheckpoint},
      {true, "claude", false, RewindPlan::claudeRebuild},
      {true, "codex", false, RewindPlan::codexReset},
      {true, "codex", true, RewindPlan::codexReset},
      {true, "", false, RewindPlan::unsupported},
      {true, "Claude", true, RewindPlan::unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewindPlan(c.rewind, c.provider, c.checkpoint), c.want) << c.rewind << c.provider << c.checkpoint;
  }
}

TEST(PrepareSessionVerdicts, CodexThreadRestore) {
  struct Case {
    const char *fromDesktop, *inMemory;
    bool desktopHistory, prewarmed;
    CodexThreadRestore want;
  };
  // The ids are given already trimmed, as restoreCodexThread passes them. The rows with t1 show
  // that a saved thread wins even over a prewarmed one; with none saved, either history or the
  // prewarm flag is enough to keep t0.
  const Case cases[] = {
      {"t1", "", false, false, CodexThreadRestore::restore},
      {"t1", "t0", true, false, CodexThreadRestore::replaceStale},
      {"t1", "t0", false, true, CodexThreadRestore::replaceStale},
      {"t1", "t1", true, false, CodexThreadRestore::keep},
      {"", "", false, false, CodexThreadRestore::keep},
      {"", "t0", false, false, CodexThreadRestore::clearStale},
      {"", "t0", true, false, CodexThreadRestore::keep},   // the desktop still has the chat's turns
      {"", "t0", false, true, CodexThreadRestore::keep},   // a prewarmed thread waits for its first turn
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexThreadRestoreVerdict(c.fromDesktop, c.inMemory, c.desktopHistory, c.prewarmed), c.want)
        << c.fromDesktop << "|" << c.inMemory << " " << c.desktopHistory << c.prewarmed;
  }
}

TEST(PrepareSessionVerdicts, ContextRebuild) {
  struct ClaudeCase {
    bool rewind;
    int64_t index;
    bool hasHistory;
    ClaudeContext want;
  };
  // With history and no rewind the index plays no part: 5 and 0 both resume. A rewind with history
  // is left unchanged. Without history, index 2 is rebuilt with or without a rewind, while index 1
  // has nothing before it.
  const ClaudeCase claudeCases[] = {
      {false, 5, true, ClaudeContext::resume},       {true, 5, true, ClaudeContext::unchanged},
      {false, 2, false, ClaudeContext::reconstruct}, {true, 2, false, ClaudeContext::reconstruct},
      {false, 1, false, ClaudeContext::unchanged},   {false, 0, true, ClaudeContext::resume},
  };
  for (const auto& c : claudeCases) {
    EXPECT_EQ(claudeContextVerdict(c.rewind, c.index, c.hasHistory), c.want) << c.rewind << " " << c.index << c.hasHistory;
  }

  struct CodexCase {
    int64_t index;
    bool hasThread, desktopHistory, want;
  };
  // All three conditions must hold for a rebuild. Each row that wants false breaks exactly one: a
  // thread is present, the desktop has no history, or the index is only 1.
  const CodexCase codexCases[] = {
      {2, false, true, true},  {2, true, true, false}, {2, false, false, false},
      {1, false, true, false}, {9, false, true, true},
  };
  for (const auto& c : codexCases) {
    EXPECT_EQ(codexContextMissing(c.index, c.hasThread, c.desktopHistory), c.want)
        << c.index << c.hasThread << c.desktopHistory;
  }
}

}  // namespace
}  // namespace kavrino::desktop
