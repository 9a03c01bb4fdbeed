/*
 * Feeds literal stream-json lines to processOneShotStreamLine and checks what reached the
 * callback, the session history, the run state and the fake hooks. Each OneShot stands for one run
 * with its own session, so lines fed to the same object build on each other and their order
 * matters. Separate scopes are used where a case needs a clean start.
 */
#include "claude/oneshot_interpreter.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "claude/fake_hooks_for_testing.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::StreamCallback;

namespace oneshot_interpreter_test {

using desktopwire::StreamMessage;

// The callback captures this, so an object must stay where it was built; a copy or move would
// leave it writing to the old one.
struct OneShot {
  testing::FakeHooks hooks;
  ClaudeSessionPtr s = NewClaudeSession("chat-2", "/tmp");
  std::vector<StreamMessage> sent;
  OneShotRunState state;
  StreamCallback cb = [this](StreamMessage m) { sent.push_back(std::move(m)); };

  OneShot() { hooks.install(); }
  // The model and the MCP config path are fixed, so cases differ only in the line and in the state
  // left by earlier lines.
  bool feed(const std::string& line) { return processOneShotStreamLine(*s, line, "sonnet", "/tmp/mcp.json", state, cb); }
  // Returns the contents of one message type in the order sent, which lets a comparison check
  // order and count together.
  std::vector<std::string> sentOf(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m.Type == type) out.push_back(m.Content);
    }
    return out;
  }
};

TEST(OneShotInterpreter, AssistantTextAndToolUse) {
  OneShot r;
  EXPECT_FALSE(r.feed("not json at all"));
  EXPECT_EQ(r.state.eventCount, 1);
  EXPECT_TRUE(r.hooks.called("firstStdout:unparsed"));

  // Holds quotes, a backslash, a newline and a control byte, each of which must be escaped in
  // JSON, so it shows whether text survives decoding and encoding again.
  const std::string tricky = "say \"hi\" \\ path\nline\x02";
  // The event has both a message and a content field. The message yields text, so "ignored" must
  // not appear anywhere.
  r.feed(R"({"type":"assistant","uuid":"ev-7","message":{"role":"assistant","content":[{"type":"text","text":)" +
         base::jsonQuote(tricky) +
         R"(},{"type":"tool_use","id":"w1","name":"Write","input":{"file_path":"/p/a.lua","content":"x"}}]},"content":[{"type":"text","text":"ignored"}]})");
  EXPECT_EQ(r.state.eventCount, 2);
  EXPECT_TRUE(r.hooks.called("lastUUID:ev-7"));
  EXPECT_TRUE(r.hooks.called("noteToolUse:w1:Write"));
  EXPECT_TRUE(r.hooks.called("trackWrite:w1"));
  auto texts = r.sentOf("agent_text");
  ASSERT_EQ(texts.size(), 1u);
  // The payload is parsed rather than compared as a string, so the test does not depend on how the
  // control byte is escaped.
  auto parsed = base::parseJson(texts[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["text"], tricky);
  EXPECT_EQ(r.sentOf("working_hint"), std::vector<std::string>{R"({"label":"Writing","detail":"Write"})"});
  EXPECT_TRUE(r.state.agentOutputSent);
  EXPECT_EQ(r.state.lastTextResponse, tricky);
  // Tool uses of assistant blocks are not history entries; the text is.
  auto entries = r.s->history->Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].Blocks.size(), 1u);
  EXPECT_EQ(entries[0].Blocks[0].Text, tricky);

  // A result does not replace the text already seen.
  r.feed(R"({"type":"result","subtype":"success","result":"Summary","num_turns":1})");
  EXPECT_EQ(r.state.lastTextResponse, tricky);
}

TEST(OneShotInterpreter, TextVariants) {
  {
    OneShot r;
    r.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"[Tool Call] Read"}]}})");
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.s->history->Len(), 0u);
    // The text is withheld from the user and the history yet kept as last response, which is why
    // the later "Final" cannot take its place.
    EXPECT_EQ(r.state.lastTextResponse, "[Tool Call] Read");
    EXPECT_FALSE(r.state.agentOutputSent);
    r.feed(R"({"type":"result","result":"Final"})");
    EXPECT_EQ(r.state.lastTextResponse, "[Tool Call] Read");
  }
  {
    OneShot r;
    r.feed(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"A"}})");
    r.feed(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"B"}})");
    // Each delta is sent as its own message, while the state joins them.
    EXPECT_EQ(r.sentOf("agent_text"), (std::vector<std::string>{R"({"text":"A"})", R"({"text":"B"})"}));
    EXPECT_EQ(r.state.lastTextResponse, "AB");
  }
  {
    OneShot r;
    r.feed(R"({"type":"result","result":"Only result"})");
    EXPECT_EQ(r.state.lastTextResponse, "Only result");
    EXPECT_TRUE(r.sent.empty());
  }
  {
    OneShot r;  // a sub-agent's idle notice never ends the run
    EXPECT_FALSE(r.feed(R"({"type":"assistant","parent_tool_use_id":"task1","message":{"content":[{"type":"text","text":"x API Error: Stream idle timeout - partial response received"}]}})"));
    EXPECT_TRUE(r.sent.empty());
    // The notice and the space before it are stripped, so the sub-agent's text arrives as "x".
    EXPECT_TRUE(r.hooks.called("subagentText:task1:x"));
  }
  {
    OneShot r;  // at top level it does, after the partial text was shown
    EXPECT_TRUE(r.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"partial API Error: Stream idle timeout - partial response received"}]}})"));
    EXPECT_EQ(r.sentOf("agent_text"), std::vector<std::string>{R"({"text":"partial"})"});
  }
  {
    OneShot r;
    // With a question open, both the assistant text and the result that follows must leave the
    // last response empty.
    r.hooks.state().awaitingAsk = true;
    r.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"wait"}]}})");
    r.feed(R"({"type":"result","result":"r"})");
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.state.lastTextResponse, "");
  }
}

TEST(OneShotInterpreter, ToolEvents) {
  // One run serves the whole test, so history counts add up: one entry for the Edit call, then
  // three for the tool results.
  OneShot r;
  // An Edit tool_use without id is neither tracked for diffs nor lost from the history.
  r.feed(R"({"type":"tool_use","name":"Edit","tool_use_id":"","input":{"file_path":"a.lua"}})");
  EXPECT_FALSE(r.hooks.called("trackWrite:"));
  EXPECT_EQ(r.s->history->Len(), 1u);
  // A block start takes the block's tool_use_id when its id is empty, and waits for input.
  r.sent.clear();
  r.feed(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"","tool_use_id":"e2","name":"Edit","input":{}}})");
  // Tracking starts at the block start even though the input is still {}; only the hint waits.
  EXPECT_TRUE(r.hooks.called("trackWrite:e2"));
  EXPECT_TRUE(r.sent.empty());

  std::string big(1000, 'y');
  // The first result has no is_error, so its failure is read from the content. The second says
  // "error" in its text but has is_error false, and the flag decides. The third is long enough to
  // be cut in history.
  r.feed(R"({"type":"user","message":{"role":"user","content":[)"
         R"({"tool_use_id":"e2","type":"tool_result","content":"Edit FAILED: no match"},)"
         R"({"tool_use_id":"e3","type":"tool_result","content":"-- error() is fine here","is_error":false},)"
         R"({"tool_use_id":"e4","type":"tool_result","content":")" + big + R"("}]},"tool_use_result":{"filePath":"a.lua"}})");
  EXPECT_TRUE(r.hooks.called("processToolResult:e2:failed"));
  EXPECT_TRUE(r.hooks.called("processToolResult:e3:ok"));
  // The CLI's record goes with a result only when the event holds no other.
  EXPECT_FALSE(r.hooks.called(R"(toolUseResult:e3:{"filePath":"a.lua"})"));
  EXPECT_TRUE(r.hooks.called("subagentToolResult:e4"));
  auto entries = r.s->history->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[1].Blocks[0].IsError);
  EXPECT_FALSE(entries[2].Blocks[0].IsError);
  // The stored content is raw JSON, so its opening quote counts towards the limit: one quote and
  // 799 letters make 800 characters, followed by the dots.
  EXPECT_EQ(entries[3].Blocks[0].Result, "\"" + big.substr(0, 799) + "...");

  // Sub-agent tool results change no history.
  r.feed(R"({"type":"user","parent_tool_use_id":"task1","message":{"content":[{"tool_use_id":"s1","type":"tool_result","content":"ok"}]}})");
  // The count stays at four because the parent id makes this a sub-agent event; toolResult returns
  // before it writes history.
  EXPECT_EQ(r.s->history->Len(), 4u);

  // Cleared so that the comparison below sees only the hint sent for the compaction.
  r.sent.clear();
  r.feed(R"({"type":"system","subtype":"compact_boundary"})");
  r.feed(R"({"type":"system","subtype":"task_started","tool_use_id":"t9","task_id":"k9","subagent_type":"playtest"})");
  r.feed(R"({"type":"system","subtype":"task_notification","tool_use_id":"t9"})");
  EXPECT_EQ(r.sentOf("working_hint"), std::vector<std::string>{R"({"label":"Compacting","detail":"conversation history"})"});
  EXPECT_TRUE(r.hooks.called("noteTaskStarted:t9:k9"));
  EXPECT_TRUE(r.hooks.called("taskNotification:t9"));

  // This event holds a single result, so the record beside the message is handed on with e5,
  // unlike in the three-result event above.
  r.feed(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"e5","type":"tool_result","content":"ok"}]},)"
         R"("tool_use_result":{"filePath":"a.lua"}})");
  EXPECT_TRUE(r.hooks.called(R"(toolUseResult:e5:{"filePath":"a.lua"})"));
}

}  // namespace
}  // namespace kavrino::claude
