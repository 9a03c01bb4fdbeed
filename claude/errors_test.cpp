/*
 * Checks how Claude Code's failure texts are judged and what a session then does about them.
 * Tables feed sample texts to the pure functions, and a few tests drive the session's own
 * bookkeeping directly. One fixture passes single standard-error lines to the handler and collects
 * the messages sent and the prompts ended. The other replaces the process operations with
 * recording lambdas, so a recovery runs from failure through reset and restart to replay without a
 * real child. The session's buffer of standard-error lines links the two halves: the handler fills
 * it, and the recovery looks there for the cause of a failure.
 */
#include "claude/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "session/claude_uuid.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::GetOrCreateClaudeUUID;
using session::NewClaudeSession;
using session::StreamCallback;

namespace errors_test {

using desktopwire::StreamMessage;

// One text with the expected answer of six classifiers, so a row also states which classes the
// text must stay out of.
struct ClassifierCase {
  std::string text;
  bool fatal, sessionError, notFound, conflict, opus1M, forward;
};

TEST(ClaudeErrorTextTest, Classifiers) {
  // Near misses stand beside the hits: 503 counts with "API Error" but not as a port number, and
  // 5030 is not read as 503. The plan refusal for plain opus is an ordinary line, while the same
  // refusal for opus[1m] is a 1M-context failure.
  const ClassifierCase cases[] = {
      // text                                                            fatal  sess   nf     confl  1m     fwd
      {"API Error: 503 Service Unavailable", true, false, false, false, false, false},
      {"request failed with status 529", true, false, false, false, false, false},
      {"upstream returned error 502", true, false, false, false, false, false},
      {"listening on port 503", false, false, false, false, false, true},
      {"API error 5030 occurred", false, false, false, false, false, true},
      {"overloaded_error: try later", true, false, false, false, false, false},
      {"read ECONNRESET", true, false, false, false, false, false},
      // A login failure is never an upstream failure, even with a 5xx code in it.
      {"Error 503: OAuth token has expired", false, false, false, false, false, true},
      {"Error: No conversation found with session ID: 7c1f", false, true, true, false, false, false},
      {"Error: Session ID 7c1f is already in use", false, true, false, true, false, false},
      {"  Failed to resume session abc  ", false, true, true, false, false, false},
      {"invalid session token", false, true, false, false, false, false},
      {"Model opus[1m] is not available on your plan", false, false, false, false, true, false},
      {"claude-opus-4-6[1m]: access denied", false, false, false, false, true, false},
      {"fable 1m model: access denied", false, false, false, false, true, false},
      {"Model opus is not available on your plan", false, false, false, false, false, true},
      {"ZlibError: decompression error in chunk", false, false, false, false, false, false},
      {"API Error: Stream idle timeout - partial response received", false, false, false, false, false, false},
      {"   ", false, false, false, false, false, true},
      {"Warning: MCP server slow to start", false, false, false, false, false, true},
  };
  // The answers depend on each other. A not-found or conflict text is also a session error, yet
  // "invalid session token" is a session error and neither of the two. A text is forwarded when no
  // class claims it; the ZlibError and stream-idle rows are false in all six columns because noise
  // and stream idle, which have no column, claim them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isClaudeFatalAPIErrorText(c.text), c.fatal);
    EXPECT_EQ(isClaudeSessionErrorText(c.text), c.sessionError);
    EXPECT_EQ(isClaudeSessionNotFoundText(c.text), c.notFound);
    EXPECT_EQ(isClaudeSessionConflictText(c.text), c.conflict);
    EXPECT_EQ(isClaudeOpus1MUnavailableText(c.text), c.opus1M);
    EXPECT_EQ(shouldForwardClaudeStderrToUI(c.text), c.forward);
  }
  EXPECT_TRUE(isNoisyClaudeStderrText("ZlibError: decompression error in chunk"));
  // Neither the "API Error:" prefix, the dash nor the letter case is needed for a match.
  EXPECT_TRUE(isClaudeStreamIdlePartialResponseText("Stream Idle Timeout (partial response received)"));
}

// Covers what is left of a line once the marker is cut. With answer text before it, the line keeps
// that text without its trailing blanks and keeps its newline. With nothing but blanks before it,
// the whole line goes, newline included, so "first", marker, "last" becomes two lines and not
// three. An idle phrase without "partial response received" is ordinary answer text and stays.
TEST(ClaudeErrorTextTest, StreamIdleStrip) {
  struct Case {
    std::string in, out;
    bool found;
  };
  const std::string marker = "API Error: Stream idle timeout - partial response received";
  const Case cases[] = {
      {"Here is the plan \t" + marker + "\nnext line\n", "Here is the plan\nnext line\n", true},
      {"Here is the plan " + marker, "Here is the plan", true},
      {"first\n" + marker + "\nlast", "first\nlast", true},
      {"   " + marker + "\n", "", true},
      // The marker without "api error:" is cut at the idle phrase.
      {"partial text stream idle timeout, partial response received\n", "partial text\n", true},
      {"only a stream idle timeout here\n", "only a stream idle timeout here\n", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StrippedText got = stripClaudeStreamIdlePartialResponseText(c.in);
    EXPECT_EQ(got.text, c.out);
    EXPECT_EQ(got.found, c.found);
  }
}

// A different requested id is enough to restore, even when the session has history and the request
// has none. With equal ids only the history flag decides, and only in one direction: the desktop
// has history and the session does not. A blank requested id or a rewind rules the restore out.
TEST(ClaudeErrorTextTest, ShouldRestoreClaudeSession) {
  struct Case {
    const char* current;
    bool currentHistory;
    const char* requested;
    bool requestedHistory, rewind, want;
  };
  const Case cases[] = {
      {"a", false, "a", true, false, true},   // the desktop knows of history the session lost
      {"a", true, "a", true, false, false},   // nothing to restore
      {"a", false, "a", false, false, false},
      {"a", true, " b ", false, false, true},  // another conversation
      {"", false, "b", true, false, true},
      {"a", false, "b", true, true, false},   // a rewind chooses its own conversation
      {"a", false, "  ", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + "/" + c.requested);
    EXPECT_EQ(shouldRestoreClaudeSession(c.current, c.currentHistory, c.requested, c.requestedHistory, c.rewind),
              c.want);
  }
}

TEST(PersistentStderrTest, KeepsTheLastTwentyNonBlankLines) {
  auto s = NewClaudeSession("stderr-buffer-chat", "/proj");
  // Each real line is followed by a blank one. If blanks took up places, the twenty kept entries
  // would hold only ten real lines.
  for (int i = 1; i <= 25; ++i) {
    s->appendPersistentStderr("  line " + std::to_string(i) + "\n");
    s->appendPersistentStderr(" \t ");
  }
  std::string want;
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(s->getPersistentStderrText(), want);

  // The exit status is trimmed like the lines and is cleared by the same reset, so the next child
  // does not inherit its predecessor's cause of death.
  s->setPersistentExitStatus("  exit status 1\n");
  EXPECT_EQ(s->getPersistentExitStatus(), "exit status 1");
  s->resetPersistentStderr();
  EXPECT_EQ(s->getPersistentStderrText(), "");
  EXPECT_EQ(s->getPersistentExitStatus(), "");
}

// The recovery replays a prompt only if the child did no work, so start-up and rate-limit events
// must not count. A result is discounted only when it states zero turns; one without num_turns
// counts as work, which rules out a replay when in doubt.
TEST(PersistentWorkEventTest, OnlyRealOutputCountsAsWork) {
  struct Case {
    const char* event;
    bool work;
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"init"})", false},
      {R"({"type":"rate_limit_event"})", false},
      {R"({"type":"result","num_turns":0})", false},
      {R"({"type":"result","num_turns":2})", true},
      {R"({"type":"result"})", true},
      {R"({"type":"assistant","message":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // A new session for each row keeps work noted for one event from showing up in the next.
    auto s = NewClaudeSession("work-event-chat", "/proj");
    s->notePersistentWorkEvent(*base::parseJson(c.event));
    EXPECT_EQ(s->persistentLaunchDidWork(), c.work);
  }
}

// The stderr reader's path for one line, with a live prompt on generation 4.
class StderrLineTest : public ::testing::Test {
 protected:
  // Sets up a live prompt: number 9, owned by the child of generation 4. The lock on callbackMu
  // ends with this method, before a test calls into the handler.
  void SetUp() override {
    s = NewClaudeSession("stderr-line-chat", "/proj");
    std::lock_guard lock(s->callbackMu);
    s->currentCallback = [this](StreamMessage m) { sent.push_back(std::move(m)); };
    s->currentCallbackProcessGeneration = 4;
    s->currentPromptID = 9;
  }
  // The default generation is the live one; a test passes 3 to play an older child. The completion
  // callback only records its arguments, so the prompt stays live on the session and later lines
  // are still judged against it.
  void line(const std::string& text, uint64_t generation = 4) {
    handlePersistentStderrLine(*s, generation, text, [this](uint64_t promptID, const base::Error& err) {
      finished.push_back({promptID, err});
    });
  }
  // Plays real output from the child by moving the event sequence, which is what makes the count
  // of upstream errors start again.
  void advanceOutput() {
    std::lock_guard lock(s->persistentCompletionMu);
    ++s->persistentEventSeq;
  }

  ClaudeSessionPtr s;
  std::vector<StreamMessage> sent;
  // Prompt id and error of each completion the handler asked for.
  std::vector<std::pair<uint64_t, base::Error>> finished;
};

// Two errors, then output, then three more: the fourth line is only the second since the output,
// so the turn goes on, and the fifth is the third and ends it. Without the restart the third line
// would already have ended it.
TEST_F(StderrLineTest, ThreeUpstreamErrorsWithoutOutputEndTheTurn) {
  const std::string fatal = "API Error: 529 overloaded_error";
  line(fatal);
  line(fatal);
  advanceOutput();  // any real output starts the count again
  line(fatal);
  line(fatal);
  EXPECT_TRUE(finished.empty());
  line(fatal);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, 9u);
  EXPECT_TRUE(finished[0].second.is(errRepeatedUpstreamAPIErrors()));
  EXPECT_TRUE(sent.empty());  // upstream errors are never shown as they come
  // Restarting the count does not empty the buffer: all five lines are there, with four newlines
  // between them.
  EXPECT_EQ(s->getPersistentStderrText().size(), 5 * fatal.size() + 4);
}

// A conversation failure and noise stay hidden from the user, while an unclassified line is sent
// at once and leaves the prompt running.
TEST_F(StderrLineTest, StreamIdleEndsThePromptAndOtherLinesAreShownUnlessClassified) {
  line("Error: No conversation found with session ID: x");
  line("ZlibError: decompression error");
  EXPECT_TRUE(sent.empty());

  line("MCP server \"studio\" failed to connect");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "error");
  // The line travels inside a JSON object, so its quotes must arrive escaped.
  EXPECT_EQ(sent[0].Content, R"({"message":"MCP server \"studio\" failed to connect"})");

  // One stream-idle line is enough to end the prompt, unlike upstream errors, which are counted
  // first.
  line("API Error: Stream idle timeout - partial response received");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].second.is(errClaudeStreamIdle()));
}

// Generation 3 is not the live 4. A late stream-idle line from a replaced child must not end the
// prompt now running on its successor, though its text is still kept for diagnosis.
TEST_F(StderrLineTest, LinesOfAnOlderChildAreOnlyKept) {
  line("something odd", 3);
  line("API Error: Stream idle timeout - partial response received", 3);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(finished.empty());
  EXPECT_NE(s->getPersistentStderrText().find("something odd"), std::string::npos);
}

TEST(FreshStartTest, ResetGivesANewConversationAndTheEchoTestFollowsIt) {
  auto s = NewClaudeSession("fresh-start-chat", "/proj");
  std::string old = s->claudeSession;
  // Gives the session state tied to the old conversation. Resume point, checkpoints and last event
  // id name events that the new conversation does not contain, so any left behind would point at
  // nothing.
  s->hasHistory = true;
  s->needsRestart = true;
  s->resumeSessionAt = "evt-1";
  s->turnCheckpoints[3] = "evt-0";
  s->transcriptPersistChecked = true;
  s->setLastEventUUID("evt-2");
  s->appendPersistentStderr("old line");

  std::string id = s->resetClaudeSessionForFreshStart();
  EXPECT_NE(id, old);
  EXPECT_EQ(s->claudeSession, id);
  // The new id is also stored for the chat, so a later lookup by chat id finds the fresh
  // conversation and not the abandoned one.
  EXPECT_EQ(GetOrCreateClaudeUUID("fresh-start-chat"), id);
  EXPECT_FALSE(s->hasHistory);
  EXPECT_FALSE(s->needsRestart);
  EXPECT_EQ(s->resumeSessionAt, "");
  EXPECT_TRUE(s->turnCheckpoints.empty());
  EXPECT_FALSE(s->transcriptPersistChecked);
  EXPECT_EQ(s->lastEventUUIDValue(), "");
  EXPECT_EQ(s->getPersistentStderrText(), "");

  // The id counts as an echo of the reset only while the fresh conversation has no history; blanks
  // around it are ignored.
  EXPECT_TRUE(s->isFreshResetEcho(" " + id + " "));
  EXPECT_FALSE(s->isFreshResetEcho(old));
  s->hasHistory = true;  // the fresh conversation had its first turn
  EXPECT_FALSE(s->isFreshResetEcho(id));
}

// Recovery runs against a fake persistent process driver.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = NewClaudeSession("recovery-chat", "/proj");
    PersistentProcessOps ops;
    ops.KillPersistentProcess = [this](ClaudeSession&) { ++kills; };
    ops.ensurePersistentProcess = [this](ClaudeSession& sess, const std::string&, const std::string&,
                                         const std::string&) -> base::Status {
      // Notes the conversation current at the start, so a test can tell that the reset came before
      // the restart.
      startedOn = sess.claudeSession;
      if (!startError.empty()) return base::fail(startError);
      return {};
    };
    ops.runPromptPersistentCoreWithWriteRecovery =
        [this](ClaudeSession&, const std::string& recorded, const std::string& toSend,
               const std::vector<desktopwire::PromptImage>&, const StreamCallback&, const std::string&,
               const std::string&, const std::string&) -> base::Status {
      // The replay always fails, with a text of its own, so a test can tell its outcome from the
      // failure that set off the recovery.
      ran.push_back({recorded, toSend});
      return base::fail("replay failed too");
    };
    // The prefix shows in the sent prompt whether it was rebuilt from the chat's messages.
    ops.buildContextPrompt = [](ClaudeSession&, const std::string& prompt) { return "[history]\n" + prompt; };
    setPersistentProcessOps(std::move(ops));
  }
  // The operations are shared by the whole process and their lambdas hold this fixture, so they
  // must go before it does.
  void TearDown() override { setPersistentProcessOps({}); }

  SessionRecovery recover(const base::Error& err) {
    return tryRecoverPersistentSessionFailure(*s, "build a tower", {}, "/tmp/mcp.json",
                                                 [this](StreamMessage m) { sent.push_back(std::move(m)); },
                                                 "opus", "high", err);
  }

  ClaudeSessionPtr s;
  int kills = 0;
  std::string startedOn;
  std::string startError;
  std::vector<std::pair<std::string, std::string>> ran;
  std::vector<StreamMessage> sent;
};

// The buffer holds a not-found line, yet dead air and repeated upstream errors are declined, even
// when wrapped: these fixed errors outrank what the buffer suggests.
TEST_F(RecoveryTest, DeclinesWhatItMustNotReplay) {
  s->appendPersistentStderr("Error: No conversation found with session ID: x");
  EXPECT_FALSE(recover(errClaudeDeadAir()).handled);
  EXPECT_FALSE(recover(base::wrap(errRepeatedUpstreamAPIErrors(), "turn")).handled);

  // Without this reset the buffered line would explain the process death as a lost conversation,
  // and the recovery would accept it.
  s->resetPersistentStderr();
  EXPECT_FALSE(recover(base::Error("persistent claude process died: exit status 1")).handled);

  // Here the error text does name a lost conversation, but the child has already worked, and a
  // replay could do that work twice.
  s->notePersistentWorkEvent(*base::parseJson(R"({"type":"assistant"})"));
  EXPECT_FALSE(recover(base::Error("No conversation found with session ID: x")).handled);

  // Declining happens before any side effect: no kill, no replay, no message to the user.
  EXPECT_EQ(kills, 0);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(sent.empty());
}

// The error says only that the process died; the cause comes from the buffered line. The chat has
// no earlier messages, so the prompt is sent as it was typed.
TEST_F(RecoveryTest, NotFoundReplaysTheSamePromptOnAFreshConversation) {
  std::string old = s->claudeSession;
  s->appendPersistentStderr("Error: No conversation found with session ID: " + old);
  SessionRecovery r = recover(base::Error("persistent claude process died: exit status 1"));

  // Handled means that the replay ran, not that it succeeded: its failure becomes the turn's
  // result in place of the original error.
  ASSERT_TRUE(r.handled);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "replay failed too");
  EXPECT_EQ(kills, 1);
  EXPECT_NE(s->claudeSession, old);
  EXPECT_EQ(startedOn, s->claudeSession);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].first, "build a tower");
  EXPECT_EQ(ran[0].second, "build a tower");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type, "working_hint");
  EXPECT_EQ(sent[0].Content, R"({"label":"Recovering Claude session","detail":"starting a fresh Claude session"})");
  EXPECT_EQ(sent[1].Type, "claude_session_notice");
  EXPECT_EQ(sent[1].Content, R"({"reason":"claude_session_not_found"})");
}

// The kind of failure picks the first half of the hint, and earlier chat messages decide between a
// clean start and a rebuild. The rebuilt prompt goes to the child only.
TEST_F(RecoveryTest, HintAndPromptFollowTheFailureAndTheChatHistory) {
  struct Case {
    std::string failure;
    bool history;
    std::string detail;
    std::string sentPrompt;
  };
  const Case cases[] = {
      {"Session ID x is already in use", false, "session was already active elsewhere, restarting cleanly",
       "build a tower"},
      {"Session ID x is already in use", true, "session was already active elsewhere, rebuilding from chat history",
       "[history]\nbuild a tower"},
      {"No conversation found with session ID: x", true, "rebuilding from chat history", "[history]\nbuild a tower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Run again for each row to get a new session; otherwise the id, messages and buffer of one
    // recovery would carry into the next.
    SetUp();
    if (c.history) s->contextMessages.push_back({"user", "earlier"});
    ran.clear();
    sent.clear();
    ASSERT_TRUE(recover(base::Error(c.failure)).handled);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].second, c.sentPrompt);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ((*base::parseJson(sent[0].Content))["detail"], c.detail);
  }
}

// The reset is not undone when the new child cannot start. The caller goes on with its own error,
// but the session already stands on a new conversation.
TEST_F(RecoveryTest, FailedRestartDeclinesAfterTheReset) {
  std::string old = s->claudeSession;
  startError = "claude executable not found";
  EXPECT_FALSE(recover(base::Error("Failed to resume session")).handled);
  EXPECT_NE(s->claudeSession, old);
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace kavrino::claude
