/*
 * Runs real event lines through the driver's hook into the interpreter with the default operations
 * in place, not the fakes, and checks the session state that results. The fixture sets the
 * process-wide hooks before each of its tests and puts them back afterwards. A separate test
 * checks which members survive the conversion to JSON.
 */
#include "claude/interpreter_wiring.h"

#include <gtest/gtest.h>

#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/interpreter_hooks.h"
#include "claude/prompt_completion.h"
#include "claude/stream_interpreter.h"
#include "session/history.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::StreamCallback;

namespace interpreter_wiring_test {

// The interpreter on the driver's real gates: the persistent reader's hook reaches it and
// its decisions go through the session's own bookkeeping.
class InterpreterWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = currentInterpreterHooks();
    installClaudeInterpreterHooks();
  }
  // Both hook sets are global to the process, so each must be put back or later tests would run on
  // this wiring.
  void TearDown() override {
    setInterpreterHooks(*saved);
    resetDriverHooksForTesting();
  }
  // Decodes a line and passes it on as the driver's hook expects, with the raw line beside the
  // event. The same state and session serve all calls in a test, so the order of lines matters.
  bool feed(const std::string& line) {
    auto ev = decodeClaudeStreamEvent(line);
    EXPECT_TRUE(ev) << line;
    return driverHooks().processStreamEventOwned(*s, *ev, line, sink, state, 1, nullptr);
  }

  std::shared_ptr<const InterpreterHooks> saved;
  ClaudeSessionPtr s = NewClaudeSession("wired", "/tmp");
  std::vector<desktopwire::StreamMessage> sent;
  StreamCallback sink = [this](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  PromptStreamState state;
};

TEST_F(InterpreterWiring, TaskGateAndIdleNoticeUseTheSessionState) {
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"task_1","name":"Task","input":{"description":"scan","prompt":"look","subagent_type":"general-purpose"}}]}})");
  EXPECT_TRUE(hasActivePersistentTaskToolUse(*s));
  EXPECT_EQ(s->openPersistentToolUseCount(), 1);
  // While task_1 is active the result event answers false; the tool result below then closes the
  // task.
  EXPECT_FALSE(feed(R"({"type":"result","subtype":"success","num_turns":1,"result":"interim"})"));
  feed(R"({"type":"user","message":{"content":[{"tool_use_id":"task_1","type":"tool_result","content":"report","is_error":false}]}})");
  EXPECT_FALSE(hasActivePersistentTaskToolUse(*s));
  EXPECT_TRUE(isPersistentTaskResolved(*s, "task_1"));
  EXPECT_EQ(s->openPersistentToolUseCount(), 0);

  // The notice sits in ordinary assistant text. It becomes the prompt's terminal error, while the
  // text before it, newline included, is kept as the answer and in the history.
  EXPECT_TRUE(feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Half an answer\nAPI Error: Stream idle timeout - partial response received"}]}})"));
  auto err = getPersistentPromptTerminalError(*s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errClaudeStreamIdle()));
  EXPECT_TRUE(state.hasAgentText);
  EXPECT_EQ(state.lastTextResponse, "Half an answer\n");
  EXPECT_EQ(s->history->Entries().back().Blocks.back().Text, "Half an answer\n");
}

TEST(StreamEventToJson, KeepsTheMembersTheDriverReads) {
  auto ev = decodeClaudeStreamEvent(
      R"({"type":"system","subtype":"task_updated","tool_use_id":"t1","task_id":"k1","patch":{"is_backgrounded":true},"is_backgrounded":false,"num_turns":0,"summary":""})");
  ASSERT_TRUE(ev);
  auto j = streamEventToJson(*ev);
  // The patch must arrive as a nested object, and its true must not be mixed up with the event's
  // own false.
  EXPECT_EQ(j["patch"]["is_backgrounded"], true);
  EXPECT_EQ(j["is_backgrounded"], false);
  // Zero is a set value and stays, whereas the empty summary is dropped.
  EXPECT_EQ(j["num_turns"], 0);
  EXPECT_FALSE(j.contains("summary"));
}

}  // namespace
}  // namespace kavrino::claude
