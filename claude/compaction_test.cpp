// Compaction against the fake CLI: the command line, the boundary that proves the CLI
// compacted, and each way to the local fallback.
#include "claude/compaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/testing_eventually.h"
#include "claude/fake_cli_for_testing.h"
#include "claude/transcript.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ConversationHistory;
using session::userTextEntry;

namespace compaction_test {

using namespace std::chrono_literals;
using testing::MessageSink;

// The sink shows a message as its type, a space and its content; this is the hint in that form.
constexpr const char* kHint = R"(working_hint {"label":"Compacting","detail":"conversation history"})";

class CompactionTest : public testing::FakeCLITest {
 protected:
  // Each turn adds two entries, one from the user and one reply, so 13 turns make 26 entries.
  void userTurns(int n) {
    for (int i = 1; i <= n; ++i) {
      s_->history->Append(userTextEntry("turn " + std::to_string(i)));
      s_->history->AddAssistantText("reply " + std::to_string(i));
    }
  }
  // A conversation the CLI has saved, so that the resume preflight lets it through.
  void savedConversation() {
    // This flag also makes the command use "--resume" instead of "--session-id".
    s_->hasHistory = true;
    TranscriptPath path = claudeCLITranscriptPath(s_->claudeSession, s_->projectDir);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(path.found);
    // An ofstream does not create missing directories, so without this step the transcript would
    // not be written.
    std::filesystem::create_directories(std::filesystem::path(path.path).parent_path());
    std::ofstream(path.path) << R"({"type":"user","message":{"role":"user","content":"hi"},"uuid":"a1","sessionId":"S"})"
                             << "\n";
  }
};

// Three hints are expected: one at the start and one for each of the two boundaries.
TEST_F(CompactionTest, BoundariesMeanTheCLICompacted) {
  script(R"(out {"type":"system","subtype":"init"})" "\n"
         R"(out {"type":"system","subtype":"compact_boundary"})" "\n"
         R"(out {"type":"assistant","uuid":"u-9","message":{"content":[{"type":"text","text":"summary"}]}})" "\n"
         R"(out {"type":"system","subtype":"compact_boundary"})" "\n"
         "exit 0\n");
  // One turn more than the fallback keeps, so the 26 entries found at the end prove that it did
  // not run.
  userTurns(13);
  std::string conversation = s_->claudeSession;
  MessageSink sink;
  ASSERT_TRUE(runCompactWithModel(*s_, "opus", sink.callback()));
  EXPECT_EQ(sink.view(), (std::vector<std::string>{kHint, kHint, kHint, "done"}));
  EXPECT_EQ(seen().args, (std::vector<std::string>{"--output-format", "stream-json", "--verbose",
                                                   "--dangerously-skip-permissions", "--max-turns", "1",
                                                   "--strict-mcp-config", "--setting-sources", "", "--model", "opus",
                                                   "--session-id", conversation, "-p", "/compact"}));
  // The chat goes on in the same, now compacted, CLI conversation; nothing trimmed here.
  EXPECT_EQ(s_->claudeSession, conversation);
  EXPECT_TRUE(s_->hasHistory);
  EXPECT_EQ(s_->lastEventUUIDValue(), "u-9");
  EXPECT_EQ(s_->history->Len(), 26u);
  EXPECT_FALSE(s_->IsProcessRunning());
}

// 12 and 13 turns lie on either side of the limit: the first leaves nothing to drop, the second
// drops one turn.
TEST_F(CompactionTest, NoBoundaryFallsBackToTrimmingOnlyWhenThereIsMoreToDrop) {
  for (int turns : {12, 13}) {
    SCOPED_TRACE(turns);
    script("out {\"type\":\"system\",\"subtype\":\"init\"}\nexit 0\n");
    // Both rounds share one session, so whatever the fallback may change is set again here.
    s_->history = std::make_shared<ConversationHistory>();
    s_->hasHistory = false;
    s_->contextMessages = {{"user", "turn 1"}};
    s_->forceContextReconstruction = false;
    s_->turnCheckpoints = {{3, "u-3"}};
    userTurns(turns);
    std::string conversation = s_->claudeSession;
    MessageSink sink;
    ASSERT_TRUE(runCompactWithModel(*s_, "", sink.callback()));
    EXPECT_EQ(sink.view(), (std::vector<std::string>{kHint, "done"}));
    // Nine fixed arguments, two for the conversation and two for the prompt; a model would add two
    // more.
    EXPECT_EQ(seen().args.size(), 13u) << "no model arguments";
    bool trimmed = turns > 12;
    // The length is 24 in both rounds, 12 turns untouched or 13 cut by one, so only the first
    // entry shows whether a trim took place.
    EXPECT_EQ(s_->history->Len(), 24u);
    EXPECT_EQ(s_->history->Entries().front().Blocks.at(0).Text, trimmed ? "turn 2" : "turn 1");
    EXPECT_EQ(s_->claudeSession != conversation, trimmed);
    // The clean exit sets the flag, and a fallback that trims clears it again afterwards.
    EXPECT_EQ(s_->hasHistory, !trimmed) << "the command itself succeeded";
    EXPECT_EQ(s_->forceContextReconstruction, trimmed);
    EXPECT_EQ(s_->turnCheckpoints.empty(), trimmed);
  }
}

TEST_F(CompactionTest, ConversationNotFoundStartsAFreshOne) {
  script("err Error: No conversation found with session ID: gone\nexit 1\n");
  userTurns(14);
  // Without a saved transcript the preflight could end the compaction before the script's error is
  // ever produced.
  savedConversation();
  std::string conversation = s_->claudeSession;
  MessageSink sink;
  ASSERT_TRUE(runCompactWithModel(*s_, "", sink.callback()));
  EXPECT_EQ(sink.view(), (std::vector<std::string>{kHint, R"(claude_session_notice {"reason":"claude_session_not_found"})",
                                                   "done"}));
  // The command line ends with "--resume", the id, "-p" and "/compact", so the flag is fourth from
  // the end.
  auto args = seen().args;
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[args.size() - 4], "--resume");
  EXPECT_EQ(args[args.size() - 3], conversation);
  EXPECT_NE(s_->claudeSession, conversation);
  EXPECT_FALSE(s_->hasHistory);
  // 14 turns cut to 12 lose the first two.
  EXPECT_EQ(s_->history->Entries().front().Blocks.at(0).Text, "turn 3");
}

// The history is empty, so the fallback has nothing to trim and the command's own error comes
// back, without a "done". The blank error line is skipped and the others are trimmed before they
// are joined.
TEST_F(CompactionTest, NativeFailureWithNothingToTrimIsTheError) {
  script("err \nerr    first problem  \nerr second\nexit 3\n");
  MessageSink sink;
  auto r = runCompactWithModel(*s_, "", sink.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "compact command failed: exit status 3 (first problem | second)");
  EXPECT_EQ(sink.view(), (std::vector<std::string>{kHint, R"(claude_session_notice {"reason":"claude_compact_failed"})"}));
}

TEST_F(CompactionTest, ErrorLinesAreCappedAtSix) {
  std::string text;
  for (int i = 1; i <= 9; ++i) text += "err line " + std::to_string(i) + "\n";
  script(text + "exit 1\n");
  // Calls the command directly and without a callback, so neither the fallback nor any message is
  // involved.
  auto r = runCompactCommand(*s_, "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "compact command failed: exit status 1 (line 1 | line 2 | line 3 | line 4 | line 5 | line 6)");
}

// Each way to stop is run twice: against the command alone, which must report the interruption,
// and through the whole compaction, which must turn it into a local trim.
TEST_F(CompactionTest, StopKillsTheChildAndFallsBackLocally) {
  // The kill signal alone is seen before the next output line; the user's stop also
  // kills the child, whose output then simply ends.
  struct Case {
    const char* name;
    std::function<void(ClaudeSession&)> stop;
  };
  const Case cases[] = {
      {"kill signal", [](ClaudeSession& s) { s.signalKilled(); }},
      {"user stop", [](ClaudeSession& s) { InterruptPrompt(s); }},
  };
  // The second boundary is written only once the stop is in: a fixed pause before it could
  // pass first on a loaded machine, and its hint would then count.
  const std::string stopped = dir_ + "/stopped";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(R"(out {"type":"system","subtype":"compact_boundary"})" "\n"
           "waitfile " + stopped + "\n"
           R"(out {"type":"system","subtype":"compact_boundary"})" "\n"
           "sleep 20000\n");
    s_->history = std::make_shared<ConversationHistory>();
    userTurns(13);
    // The stop waits for one hint more than hintsBefore. The command alone sends its first hint at
    // the boundary, so 0 is passed; the whole compaction has already sent one at its start, so 1
    // is.
    auto stopAfterFirstBoundary = [&](MessageSink& sink, size_t hintsBefore) {
      // Removed before the child starts, or the marker left by the previous run would let the
      // script write its second boundary at once.
      std::filesystem::remove(stopped);
      return std::thread([&sink, hintsBefore, this, &c, &stopped] {
        base::eventually([&] { return sink.count("working_hint") > hintsBefore; });
        c.stop(*s_);
        std::ofstream(stopped) << "stopped";
      });
    };
    {
      MessageSink sink;
      // Arms a new turn; a kill signal left from the previous run would make the command return
      // before it starts a child.
      s_->beginTurn();
      std::thread stopper = stopAfterFirstBoundary(sink, 0);
      auto r = runCompactCommand(*s_, "", sink.callback());
      // The thread holds references to the sink and to the case, so it must end before they go out
      // of scope.
      stopper.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "compact interrupted");
    }
    MessageSink sink;
    s_->beginTurn();
    std::thread stopper = stopAfterFirstBoundary(sink, 1);
    auto r = runCompactWithModel(*s_, "", sink.callback());
    stopper.join();
    ASSERT_TRUE(r) << r.error().text();
    // The hints come from the start and from the first boundary; the one written after the stop
    // adds none.
    EXPECT_EQ(sink.view(), (std::vector<std::string>{kHint, kHint,
                                                     R"(claude_session_notice {"reason":"claude_compact_failed"})",
                                                     "done"}));
    EXPECT_FALSE(s_->IsProcessRunning());
    EXPECT_EQ(s_->history->Entries().front().Blocks.at(0).Text, "turn 2");
  }
}

}  // namespace
}  // namespace kavrino::claude
