/*
 * Drives processStreamEventOwned with recorded stream-json lines and checks four outcomes: its
 * return value, the messages sent to the desktop, the hook calls, and the session's history. A
 * Turn holds one prompt's state, which carries over from one fed line to the next, so the order of
 * feeds within a test matters and a new scenario starts with a new Turn. Tests seed the fake
 * hooks' state or the per-prompt variables before feeding when a decision depends on earlier
 * events. The small line builders splice their arguments into JSON, and some of them expect
 * arguments that are JSON already.
 */
#include "claude/stream_interpreter.h"

#include <gtest/gtest.h>

#include "claude/errors.h"
#include "claude/fake_hooks_for_testing.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSessionPtr;
using session::NewClaudeSession;

namespace stream_interpreter_test {

using desktopwire::StreamMessage;

// One prompt's reader: decodes recorded stream-json lines and runs them through the
// interpreter with the reader's per-prompt state, collecting what reaches the desktop.
struct Turn {
  // Both input and output of a test: state() is seeded to stand for earlier events and read back
  // after a feed, while called() looks up a recorded hook call by its name and arguments.
  testing::FakeHooks hooks;
  ClaudeSessionPtr s = NewClaudeSession("chat-1", "/tmp");
  std::vector<StreamMessage> sent;
  bool outputFlag = false;
  std::string lastText;
  bool subagentFlag = false;
  // Left empty except in OwnershipLoss, so the other tests run as the owner throughout.
  std::function<bool()> owns;

  // Runs after the members are initialised. BackgroundAgents builds a second Turn while the first
  // is alive, and does not feed the first one again after that.
  Turn() { hooks.install(); }

  // Returns the interpreter's verdict, true when the turn is complete. A line that does not decode
  // fails the test and also returns false, so a "not complete" expectation cannot hide a malformed
  // sample.
  bool feed(const std::string& line) {
    auto ev = decodeClaudeStreamEvent(line);
    EXPECT_TRUE(ev) << line;
    if (!ev) return false;
    // The raw line goes along with the decoded event because pause detection takes both: a quoted
    // "pause_turn" in an unrelated field is enough to hold a result. The three state variables are
    // passed by reference, which is how text from one line reaches the next.
    return processStreamEventOwned(*s, line, *ev, [this](StreamMessage m) { sent.push_back(std::move(m)); },
                                   outputFlag, lastText, subagentFlag, owns);
  }
  // Contents of one message type in sending order. Comparing the whole vector therefore also
  // catches surplus or reordered messages.
  std::vector<std::string> sentOf(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m.Type == type) out.push_back(m.Content);
    }
    return out;
  }
};

// The text is JSON-quoted here, so callers pass it plain, control characters included. An empty
// parent becomes null, meaning the main agent; any other value marks the text as a sub-agent's.
std::string assistantText(const std::string& text, const std::string& parent = "") {
  return R"({"type":"assistant","message":{"id":"m","role":"assistant","content":[{"type":"text","text":)" +
         base::jsonQuote(text) + R"(}]},"parent_tool_use_id":)" + (parent.empty() ? "null" : base::jsonQuote(parent)) +
         R"(,"session_id":"s1"})";
}

// input is spliced in as it is and must be valid JSON. id and name are put between quotes without
// escaping, so they must contain no quote or backslash.
std::string toolUseAssistant(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + R"(}]},"parent_tool_use_id":null})";
}

// contentJSON must already be JSON, so a string brings its own quotes. isError is "true", "false"
// or empty; empty leaves the field out, which hands the verdict to the content's text.
std::string toolResultUser(const std::string& id, const std::string& contentJSON, const std::string& isError) {
  std::string err = isError.empty() ? "" : R"(,"is_error":)" + isError;
  return R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
         R"(","type":"tool_result","content":)" + contentJSON + err + R"(}]},"parent_tool_use_id":null})";
}

// Has no pause marker and no parent, so whether it ends the turn depends on the state it meets.
const std::string kResultDone =
    R"({"type":"result","subtype":"success","is_error":false,"num_turns":2,"result":"Done","total_cost_usd":0.01,"usage":{"input_tokens":5}})";

TEST(StreamInterpreter, ATurnFromInitToResult) {
  Turn t;
  EXPECT_FALSE(t.feed(R"({"type":"system","subtype":"init","session_id":"s1","tools":[],"mcp_servers":[]})"));
  // A message holding just a thinking block adds neither an agent_text nor a history entry, as the
  // counts below confirm.
  EXPECT_FALSE(t.feed(R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm","signature":"x"}]}})"));
  // The quote, newline, tab and control byte must survive decoding, re-encoding into the
  // agent_text JSON, lastText and the history.
  EXPECT_FALSE(t.feed(assistantText("Building \"it\"\n\tnow\x01")));
  EXPECT_FALSE(t.feed(toolUseAssistant("toolu_1", "Write", R"({"file_path":"/tmp/a.lua","content":"x"})")));
  EXPECT_EQ(t.hooks.state().openTools, std::set<std::string>{"toolu_1"});
  EXPECT_FALSE(t.feed(toolResultUser("toolu_1", R"("File created successfully")", "false")));
  EXPECT_TRUE(t.hooks.state().openTools.empty());
  EXPECT_TRUE(t.feed(kResultDone));

  ASSERT_EQ(t.sentOf("agent_text").size(), 1u);
  // Parsed rather than compared as a string, so the check does not depend on how the encoder
  // escapes the control byte.
  auto text = base::parseJson(t.sentOf("agent_text")[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["text"], "Building \"it\"\n\tnow\x01");
  EXPECT_EQ(t.sentOf("working_hint"), std::vector<std::string>{R"({"label":"Write","detail":""})"});
  EXPECT_TRUE(t.outputFlag);
  EXPECT_EQ(t.lastText, "Building \"it\"\n\tnow\x01");  // the earlier text wins over the result text
  EXPECT_TRUE(t.hooks.called("trackWrite:toolu_1"));
  EXPECT_TRUE(t.hooks.called("processToolResult:toolu_1:ok"));

  auto entries = t.s->history->Entries();
  // One entry for the text and one for the tool result. The tool_use block inside the assistant
  // message and the final result add none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Blocks[0].Text, "Building \"it\"\n\tnow\x01");
  EXPECT_EQ(entries[1].Blocks[0].Type, "tool_result");
  // The history keeps the raw JSON of the content, so the string's quotes are part of the stored
  // value.
  EXPECT_EQ(entries[1].Blocks[0].Result, R"("File created successfully")");
}

TEST(StreamInterpreter, TheCLIsToolUseResultGoesWithItsOnlyResult) {
  const std::string record = R"({"type":"create","filePath":"/p/a.lua","originalFile":null})";
  Turn t;
  std::string one = toolResultUser("w1", R"("File created")", "false");
  // Inserting before the closing brace makes the record a top-level sibling of "message", not a
  // field of the result block.
  one.insert(one.size() - 1, R"(,"tool_use_result":)" + record);
  t.feed(one);
  EXPECT_TRUE(t.hooks.called("toolUseResult:w1:" + record));
  // Two results in one event: the record could be either one's.
  t.feed(R"({"type":"user","message":{"role":"user","content":[)"
         R"({"tool_use_id":"w2","type":"tool_result","content":"ok"},{"tool_use_id":"w3","type":"tool_result","content":"ok"}]},)"
         R"("tool_use_result":)" + record + "}");
  // Both results are still processed; just the ambiguous record is left out.
  EXPECT_TRUE(t.hooks.called("processToolResult:w2:ok"));
  EXPECT_TRUE(t.hooks.called("processToolResult:w3:ok"));
  EXPECT_FALSE(t.hooks.called("toolUseResult:w2:" + record));
  EXPECT_FALSE(t.hooks.called("toolUseResult:w3:" + record));
}

TEST(StreamInterpreter, ToolResultVerdict) {
  // 902 bytes with its two quotes. The stored form is the first 800 bytes, the opening quote and
  // 799 z's, followed by "...", 803 in all.
  std::string big = "\"" + std::string(900, 'z') + "\"";
  struct Case {
    std::string content, isError;
    bool success;
    std::string storedPrefix;
  } cases[] = {
      // The agent's own verdict decides: a script that mentions errors keeps its diff.
      {R"("local ok, err = pcall(f) -- error handler")", "false", true, ""},
      {R"("all good")", "true", false, ""},
      // Without a verdict the text decides.
      {R"([{"type":"text","text":"Write FAILED: disk full"}])", "", false, ""},
      {R"("fine")", "", true, ""},
      {big, "", true, big.substr(0, 800) + "..."},
  };
  for (const auto& c : cases) {
    Turn t;
    t.feed(toolResultUser("t1", c.content, c.isError));
    EXPECT_TRUE(t.hooks.called(std::string("processToolResult:t1:") + (c.success ? "ok" : "failed"))) << c.content;
    auto entries = t.s->history->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Blocks[0].IsError, !c.success);
    // An empty storedPrefix means the row does not check the stored text; otherwise the whole
    // stored value must match.
    if (!c.storedPrefix.empty()) {
      EXPECT_EQ(entries[0].Blocks[0].Result, c.storedPrefix);
    }
    // The dock hears of an error only from an explicit is_error of true. The "Write FAILED" row
    // has no verdict, so it counts as failed for processToolResult and the history, yet its dock
    // call carries no ":error".
    EXPECT_TRUE(t.hooks.called("dockToolResult:t1" + std::string(c.isError == "true" ? ":error" : "")));
  }
}

TEST(StreamInterpreter, ResultDecisions) {
  // Rows that share a line differ in the seeded state, which isolates the deciding condition. The
  // pause rows show that case and surrounding blanks do not matter ("Tool_Use ", "PAUSE_TURN"),
  // and the sub-agent row that even a blank parent id holds the result.
  struct Case {
    std::string name;
    std::function<void(Turn&)> setup;
    std::string line;
    bool complete;
    // Expected after the feed. A held or skipped result leaves it untouched; an accepted one fills
    // it only when it is empty, falling back to the first non-empty message block ("from msg") if
    // there is no result text.
    std::string lastText;
  } cases[] = {
      {"plain result ends the turn", nullptr, kResultDone, true, "Done"},
      {"stop_reason tool_use", nullptr, R"({"type":"result","stop_reason":"Tool_Use ","result":"x"})", false, ""},
      {"subtype pause_turn", nullptr, R"({"type":"result","subtype":"PAUSE_TURN","result":"x"})", false, ""},
      {"quoted pause anywhere in the line", nullptr,
       R"({"type":"result","result":"x","stop_reason":null,"note":"pause_turn"})", false, ""},
      {"sub-agent result", nullptr, R"({"type":"result","result":"x","parent_tool_use_id":"  "})", false, ""},
      {"open Task tool use", [](Turn& t) { t.hooks.state().activeTasks.insert("task1"); }, kResultDone, false, ""},
      {"first empty result skipped", nullptr, R"({"type":"result","result":"  "})", false, ""},
      {"synthetic text skipped", nullptr, R"({"type":"result","result":"No response requested."})", false, ""},
      {"second empty result ends", [](Turn& t) { t.hooks.state().emptySkipUsed = true; },
       R"({"type":"result","result":""})", true, ""},
      {"empty result after output ends", [](Turn& t) { t.outputFlag = true; }, R"({"type":"result"})", true, ""},
      {"earlier text wins", [](Turn& t) { t.lastText = "earlier"; }, kResultDone, true, "earlier"},
      {"result text from message blocks", nullptr,
       R"({"type":"result","message":{"content":[{"type":"text","text":""},{"type":"text","text":"from msg"}]}})",
       true, "from msg"},
      {"awaiting an answer in plan mode",
       [](Turn& t) {
         t.hooks.state().planMode = true;
         t.hooks.state().awaitingAsk = true;
       },
       kResultDone, false, ""},
      {"pending plan tool in plan mode",
       [](Turn& t) {
         t.hooks.state().planMode = true;
         // The last row seeds the same pending tool without plan mode and the turn ends, so a
         // pending plan tool alone does not hold a result.
         t.hooks.state().pendingPlanTool = "p1";
       },
       kResultDone, false, ""},
      {"pending plan tool cleared with plan mode off", [](Turn& t) { t.hooks.state().pendingPlanTool = "p1"; },
       kResultDone, true, "Done"},
  };
  for (const auto& c : cases) {
    Turn t;
    if (c.setup) c.setup(t);
    EXPECT_EQ(t.feed(c.line), c.complete) << c.name;
    EXPECT_EQ(t.lastText, c.lastText) << c.name;
  }
  // With nothing seeded and plan mode off, accepting a result still calls both clearing hooks.
  Turn off;
  off.feed(kResultDone);
  EXPECT_TRUE(off.hooks.called("clearPendingPlanModeTool"));
  EXPECT_TRUE(off.hooks.called("clearPendingAskQuestionTools"));
}

TEST(StreamInterpreter, BackgroundAgents) {
  Turn t;
  // Two Task sub-agents; one starts in the background, the other returns and works on.
  t.feed(toolUseAssistant("task_a", "Task", R"({"description":"scan","subagent_type":"general"})"));
  t.feed(toolUseAssistant("task_b", "Task", R"({"description":"test","subagent_type":"playtest"})"));
  EXPECT_TRUE(t.hooks.called("dockToolUse:task_a"));
  EXPECT_TRUE(t.hooks.called("noteToolUse:task_b:Task"));
  // An explicit is_backgrounded gives a confirmed background agent, before its tool result
  // arrives.
  t.feed(R"({"type":"system","subtype":"task_started","tool_use_id":"task_a","task_id":"k1","subagent_type":"general","is_backgrounded":true})");
  EXPECT_TRUE(t.hooks.called("trackBackground:task_a:confirmed"));
  // This result closes the tool use, but the agent stays counted as running, as the "2 running"
  // hint below shows.
  t.feed(toolResultUser("task_a", R"("Async agent launched")", "false"));
  t.feed(toolResultUser("task_b", R"("started")", "false"));
  t.sent.clear();
  // task_b was never announced as a background agent. Progress after its tool result reveals that
  // it is still working, so it is tracked from here on. The summary is trimmed before it is
  // compared with the previous one, so the second line repeats it and sends no hint.
  t.feed(R"({"type":"system","subtype":"task_progress","tool_use_id":"task_b","summary":" Reading files "})");
  t.feed(R"({"type":"system","subtype":"task_progress","tool_use_id":"task_b","summary":"Reading files"})");
  EXPECT_TRUE(t.hooks.called("trackBackground:task_b"));
  EXPECT_EQ(t.sentOf("working_hint"),
            std::vector<std::string>{R"({"agent_id":"task_b","detail":"Reading files","label":"Background agent"})"});

  // A final result while both run holds the turn.
  t.sent.clear();
  // The tool uses are closed by now, so it is the two background agents that hold the result; the
  // hook state counts it as deferred.
  EXPECT_FALSE(t.feed(kResultDone));
  EXPECT_EQ(t.hooks.state().deferred, 1);
  EXPECT_EQ(t.sentOf("working_hint"),
            std::vector<std::string>{R"({"label":"Waiting for background agents","detail":"· 2 running"})"});

  t.sent.clear();
  // Two different events can end an agent: a notification, or an update whose patch has a finished
  // status. The first leaves one running, the second none, and the hint's detail changes
  // accordingly.
  t.feed(R"({"type":"system","subtype":"task_notification","tool_use_id":"task_a","status":"completed"})");
  t.feed(R"({"type":"system","subtype":"task_updated","tool_use_id":"task_b","patch":{"status":"completed"}})");
  EXPECT_TRUE(t.hooks.called("taskNotification:task_a"));
  EXPECT_EQ(t.sentOf("working_hint"),
            (std::vector<std::string>{
                R"({"agent_id":"task_a","detail":"1 still running","label":"Background agent finished"})",
                R"({"agent_id":"task_b","detail":"all agents reported","label":"Background agent finished"})"}));
  // The same line that was held above is accepted once no agent is left.
  EXPECT_TRUE(t.feed(kResultDone));

  // A task update that moves the agent to the background does not end it.
  Turn u;
  // "Agent" opens a Task tool use just as "Task" does, and no tool result closes it here.
  u.feed(toolUseAssistant("task_c", "Agent", "{}"));
  u.feed(R"({"type":"system","subtype":"task_updated","tool_use_id":"task_c","patch":{"is_backgrounded":true}})");
  EXPECT_FALSE(u.feed(kResultDone));  // its Task tool use is still open
}

TEST(StreamInterpreter, TextHandling) {
  {
    Turn t;
    t.feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");
    t.feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})");
    t.feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})");
    // Deltas append, "Hel" then "lo", and the input_json_delta adds nothing.
    EXPECT_EQ(t.lastText, "Hello");
    EXPECT_EQ(t.sentOf("agent_text").size(), 2u);
    EXPECT_EQ(t.s->history->Len(), 0u);  // deltas are not history
    t.feed(assistantText("Hello world"));
    // A full message replaces the accumulated deltas; appending would give "HelloHello world".
    EXPECT_EQ(t.lastText, "Hello world");
  }
  {
    Turn t;
    // Text that looks like a tool call, even after leading blanks, is kept from the chat and does
    // not count as output, though lastText still records it.
    t.feed(assistantText("  [Tool Call] Bash"));
    t.feed(R"({"type":"assistant","text":"mcp__kavrino__x"})");
    EXPECT_EQ(t.lastText, "mcp__kavrino__x");
    EXPECT_TRUE(t.sent.empty());
    EXPECT_FALSE(t.outputFlag);
  }
  {
    Turn t;
    // While an answer is awaited, text is dropped entirely: unlike tool-call text, it does not
    // reach lastText either.
    t.hooks.state().awaitingAsk = true;
    t.feed(assistantText("shh"));
    t.feed(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"shh"}})");
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(t.lastText, "");
  }
  {
    Turn t;  // a sub-agent's text goes to the registry, never to the chat, even with the idle notice
    // The same notice from the main agent would end the turn, so the parent id has to be
    // considered before the notice is.
    EXPECT_FALSE(t.feed(assistantText("API Error: Stream idle timeout - partial response received", "task_x")));
    EXPECT_TRUE(t.subagentFlag);
    EXPECT_TRUE(t.sent.empty());
    EXPECT_FALSE(t.hooks.state().terminalError);
  }
  {
    Turn t;  // content as a bare list, and a message event that only records the text
    t.feed(R"({"type":"assistant","content":[{"type":"text","text":"from content"}]})");
    EXPECT_EQ(t.sentOf("agent_text").size(), 1u);
    t.feed(R"({"type":"message","content":[{"type":"text","text":"quiet"}]})");
    EXPECT_EQ(t.lastText, "quiet");
    EXPECT_EQ(t.sentOf("agent_text").size(), 1u);
  }
}

TEST(StreamInterpreter, StreamIdleNoticeEndsTheTurn) {
  const std::string notice = "Partial answer\nAPI Error: Stream idle timeout - partial response received";
  // The notice must be recognised in each of the three shapes text arrives in: full message, delta
  // and message event.
  for (const std::string& line :
       {assistantText(notice),
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":)" + base::jsonQuote(notice) + "}}",
        R"({"type":"message","content":[{"type":"text","text":)" + base::jsonQuote(notice) + "}]}"}) {
    Turn t;
    EXPECT_TRUE(t.feed(line)) << line;
    ASSERT_TRUE(t.hooks.state().terminalError);
    EXPECT_TRUE(t.hooks.state().terminalError->is(errClaudeStreamIdle()));
    // The notice and the newline before it are cut, leaving the partial answer as the turn's text.
    EXPECT_EQ(t.lastText, "Partial answer");
  }
}

TEST(StreamInterpreter, ToolUseEvents) {
  Turn t;
  // A block start without input yet opens the tool use but shows no hint.
  t.feed(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"","tool_use_id":"t1","name":"Edit","input":{}}})");
  EXPECT_TRUE(t.hooks.state().openTools.count("t1"));
  EXPECT_TRUE(t.hooks.called("trackWrite:t1"));
  EXPECT_TRUE(t.sent.empty());
  // A tool_use event is recorded in the history; one without id is not tracked for diffs.
  t.feed(R"({"type":"tool_use","name":"Edit","tool_use_id":"","input":{"file_path":"x.lua"}})");
  EXPECT_FALSE(t.hooks.called("trackWrite:"));
  auto entries = t.s->history->Entries();
  // The single entry is the tool_use event's; the block start above left none. Its input is stored
  // as key="value" text rather than JSON.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Blocks[0].ToolInput, "file_path=\"x.lua\"");
  // An interactive tool goes to the user and counts as output.
  t.feed(toolUseAssistant("q1", "AskUserQuestion", R"({"questions":[]})"));
  EXPECT_EQ(t.sentOf("ask_user_question").size(), 1u);
  EXPECT_TRUE(t.outputFlag);
  // A tool_result event closes the tool use.
  t.feed(R"({"type":"tool_result","tool_use_id":"t1","content":"done"})");
  EXPECT_FALSE(t.hooks.state().openTools.count("t1"));
  // Compaction and unknown events.
  t.sent.clear();
  t.feed(R"({"type":"system","subtype":"compact_boundary"})");
  t.feed(R"({"type":"rate_limit_event","rate_limit_info":{}})");
  EXPECT_EQ(t.sentOf("working_hint"), std::vector<std::string>{R"({"label":"Compacting","detail":"conversation history"})"});
  // The total count shows that the unknown event sent nothing of any type.
  EXPECT_EQ(t.sent.size(), 1u);
}

TEST(StreamInterpreter, OwnershipLoss) {
  {
    Turn t;
    // Without ownership from the start, even a final result does not complete the turn, and
    // lastText stays as it was.
    t.owns = [] { return false; };
    EXPECT_FALSE(t.feed(kResultDone));
    t.feed(assistantText("stale"));
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(t.lastText, "");
  }
  {
    // Ownership lost after the entry check: nothing reaches the desktop or the history.
    Turn t;
    int asked = 0;
    // Yes to the first question and no from the second on, so the entry check passes and the next
    // one fails.
    t.owns = [&asked] { return ++asked <= 1; };
    t.feed(assistantText("late"));
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(t.s->history->Len(), 0u);
  }
  {
    // Lost between two tool-use blocks: the second is not handled.
    Turn t;
    int asked = 0;
    // Two yeses, then no. The limit is tied to how often the interpreter asks before it reaches
    // block b, so adding or removing an ownership check there can require a new number.
    t.owns = [&asked] { return ++asked <= 2; };
    t.feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{}},{"type":"tool_use","id":"b","name":"Bash","input":{}}]}})");
    EXPECT_TRUE(t.hooks.state().openTools.count("a"));
    EXPECT_FALSE(t.hooks.state().openTools.count("b"));
  }
}

}  // namespace
}  // namespace kavrino::claude
