/*
 * Feeds hand-written events and tool results to the sub-agent functions and compares the stream
 * messages and dock observations that come out. The first two tests call text and name helpers
 * that need no session. The others share a fixture whose feed hooks record observations, and they
 * replay the order of a live stream: a run is noted in the registry first, then the handlers that
 * look it up are called. The hooks live outside any session, so the fixture installs them before
 * each of its tests and clears them afterwards.
 */
#include "claude/subagents.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::StreamCallback;

namespace subagents_test {

using desktopwire::StreamMessage;

// Dereferences the parse result without a check, so the text passed in has to be well-formed JSON.
base::Json J(const char* text) { return *base::parseJson(text); }

TEST(SubagentReportTest, Extraction) {
  // A plain string given as content becomes a JSON string, while J builds the list and object
  // forms a tool result can also take.
  struct Case {
    const char* name;
    base::Json content;
    std::string report;
    bool ack;
  };
  // Everything up to the marker line is framing, and so are the agentId and usage lines. The two
  // remaining lines lose their two-space indent, which leaves "Playtest passed." and "All 3 checks
  // green.".
  const std::string framed =
      "Agent finished.\nThe report follows:\n  Playtest passed.\nagentId: a1b2\n  All 3 checks green.\n"
      "<usage>total_tokens: 1200</usage>";
  // Without the marker the introduction stays and indentation is kept, though CRLF still becomes a
  // line feed. The launch acknowledgement yields an empty report, but the same words after the
  // marker are ordinary report text. Image blocks and empty text blocks add no line to the joined
  // result.
  const Case cases[] = {
      {"marker", framed, "Playtest passed.\nAll 3 checks green.", false},
      {"no marker keeps indentation", "Intro\r\n  first\r\n agentId: x\n  second\n<usage>u</usage>",
       "Intro\n  first\n  second", false},
      {"async ack", "Async agent launched successfully. agentId: a1", "", true},
      {"ack words inside a report", "The report follows:\nasync agent launched the game", "async agent launched the game",
       false},
      {"text blocks", J(R"([{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":""},
                            {"type":"text","text":"two"}])"),
       "one\ntwo", false},
      {"not text", J(R"({"x":1})"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubagentReport r = claudeSubagentToolResultReport(c.content);
    EXPECT_EQ(r.report, c.report);
    EXPECT_EQ(r.asyncLaunchAck, c.ack);
  }
}

// Matching ignores case and surrounding blanks. A task tool under another MCP server, such as
// mcp__kavrino__task, is not the CLI's own. In agent types the hyphen, underscore and dot are
// interchangeable. A status with no mapping gives an empty state, which leaves a dock entry
// unchanged.
TEST(SubagentNamesTest, TaskToolsPlaytestTypesAndStates) {
  for (const char* n : {"Task", " agent ", "mcp__task", "MCP__CLAUDE__TASK"}) EXPECT_TRUE(isClaudeTaskToolName(n)) << n;
  for (const char* n : {"Bash", "tasks", "mcp__kavrino__task"}) EXPECT_FALSE(isClaudeTaskToolName(n)) << n;
  for (const char* t : {"roblox-tester", " Roblox_Tester ", "roblox.tester"}) EXPECT_TRUE(isClaudePlaytestAgentType(t));
  EXPECT_FALSE(isClaudePlaytestAgentType("general-purpose"));
  EXPECT_EQ(claudeTaskState(" Cancelled "), "stopped");
  EXPECT_EQ(claudeTaskState("succeeded"), "finished");
  EXPECT_EQ(claudeTaskState("errored"), "failed");
  EXPECT_EQ(claudeTaskState("paused"), "");
}

// A session with a recording dock and stream callback.
class SubagentSessionTest : public ::testing::Test {
 protected:
  // Keeps a copy, because the hook receives the observation by reference.
  struct Observed {
    std::string id;
    subagentObservation obs;
  };
  void SetUp() override {
    s = NewClaudeSession("subagent-chat", "/proj");
    ClaudeFeedHooks hooks;
    // An agent becomes known with its first observation, so events that need an existing dock
    // entry work only after a start was observed.
    hooks.observe = [this](ClaudeSession&, const std::string& id, const StreamCallback&,
                           const subagentObservation& obs) {
      known.insert(id);
      observed.push_back({id, obs});
    };
    hooks.known = [this](ClaudeSession&, const std::string& id) { return known.contains(id); };
    // Without a line feed, find returns npos and substr then yields the whole text.
    hooks.subagentFirstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    hooks.subagentHintActivity = [](const std::string& content) {
      base::Json j = J(content.c_str());
      return j["label"].get<std::string>() + " " + j["detail"].get<std::string>();
    };
    hooks.withHintAgentID = [](const std::string& content, const std::string& id) {
      base::Json j = J(content.c_str());
      j["agent_id"] = id;
      return base::dumpJson(j);
    };
    // Only Read has a hint here; nullopt for other names lets a test show that such a tool sends
    // nothing.
    hooks.toolUseWorkingHintContent = [](const std::string& name,
                                         const base::Json&) -> std::optional<std::string> {
      if (name != "Read") return std::nullopt;
      return std::string(R"({"label":"Reading","detail":"Main.lua"})");
    };
    setClaudeFeedHooks(hooks);
  }
  // The installed hooks capture this fixture, so they must be gone before it is destroyed.
  void TearDown() override { setClaudeFeedHooks({}); }
  StreamCallback callback() {
    return [this](StreamMessage m) { sent.push_back(std::move(m)); };
  }
  // Registers the run before docking it: the registry takes the agent type from the input, and the
  // later result handlers depend on that to recognise a playtest run.
  void startPlaytestTask(const std::string& id) {
    base::Json input = J(R"({"subagent_type":"roblox-tester","description":"Playtest the obby"})");
    s->claudeSubagents.noteToolUse(id, "Task", input);
    dockClaudeAgentToolUse(*s, id, "Task", "", callback(), input);
  }

  ClaudeSessionPtr s;
  std::set<std::string> known;
  std::vector<Observed> observed;
  std::vector<StreamMessage> sent;
};

// The acknowledgement is matched whatever its case; it sends nothing and marks the run as
// background. The result stays owed until the notification delivers the trimmed summary, and the
// repeated notification finds nothing left to deliver.
TEST_F(SubagentSessionTest, BackgroundPlaytestReportsOnceWithItsNotification) {
  startPlaytestTask("toolu_p");
  handleClaudeSubagentToolResult(*s, "toolu_p", "ASYNC AGENT LAUNCHED successfully. agentId: a9", callback());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(s->claudeSubagents.isBackground("toolu_p"));

  base::Json note = J(R"({"type":"system","subtype":"task_notification","tool_use_id":"toolu_p",
                          "status":"completed","summary":"  Jumped all 12 platforms.  "})");
  handleClaudeTaskNotification(*s, callback(), note);
  handleClaudeTaskNotification(*s, callback(), note);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "playtest_result");
  EXPECT_EQ(sent[0].Content, R"({"message":"Jumped all 12 platforms."})");
}

// A foreground run pays its result from the tool result itself, so the second identical tool
// result adds no message.
TEST_F(SubagentSessionTest, ForegroundPlaytestReportsOnceFromItsToolResult) {
  startPlaytestTask("toolu_f");
  handleClaudeSubagentToolResult(*s, "toolu_f", "The report follows:\n  All good.", callback());
  handleClaudeSubagentToolResult(*s, "toolu_f", "The report follows:\n  All good.", callback());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Content, R"({"message":"All good."})");

  // A notification without summary or status for a background playtest run.
  s->claudeSubagents.noteToolUse("toolu_b", "Agent", J(R"({"subagent_type":"roblox_tester","run_in_background":true})"));
  // With nothing to quote, a fixed sentence is sent, so the desktop still learns that the run
  // ended.
  handleClaudeTaskNotification(*s, callback(), J(R"({"tool_use_id":"toolu_b"})"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Content, R"({"message":"The playtest agent finished without a report."})");
}

// Text is forwarded according to what the run is known to be at that moment, so the same id is
// silent at first and heard once a playtest tool has been noted for it.
TEST_F(SubagentSessionTest, OnlyThePlaytestAgentsTextReachesTheDesktop) {
  s->claudeSubagents.noteToolUse("toolu_g", "Task", J(R"({"subagent_type":"general-purpose"})"));
  emitClaudeSubagentText(*s, "toolu_g", "I looked at the map.", callback());
  EXPECT_TRUE(sent.empty());

  // A playtest tool called inside a sub-agent makes it the playtest agent.
  s->claudeSubagents.noteSubagentToolUse("toolu_g", "mcp__kavrino__kavrino_test_start_playtest");
  // The first two texts echo tool calls, one of them behind leading blanks, and the third is
  // empty. Only the fourth is passed on.
  emitClaudeSubagentText(*s, "toolu_g", "  mcp__kavrino__kavrino_test_start_playtest {}", callback());
  emitClaudeSubagentText(*s, "toolu_g", "[Tool Call] screenshot", callback());
  emitClaudeSubagentText(*s, "toolu_g", "", callback());
  emitClaudeSubagentText(*s, "toolu_g", "The player spawned.", callback());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "subagent_text");
  EXPECT_EQ(sent[0].Content, R"({"text":"The player spawned."})");
}

// Exercises the rule that a full registry drops a run only if it has finished and owes no result.
// Losing a run too early would lose its playtest report or its task-to-tool mapping.
TEST_F(SubagentSessionTest, RegistryPrunesOnlyRunsThatOweNothing) {
  auto& reg = s->claudeSubagents;
  for (int i = 0; i < 64; ++i) reg.noteTaskStarted("toolu_" + std::to_string(i), "task_" + std::to_string(i), "", {});
  reg.noteTaskStarted("toolu_64", "task_64", "", {});
  EXPECT_EQ(reg.runs.size(), 65u);  // nothing finished: the cap does not refuse

  reg.markFinished("toolu_1");  // finished, owes nothing
  // Run 2 is already registered, so this gives it the playtest type without adding an entry.
  reg.noteTaskStarted("toolu_2", "task_2", "roblox-tester", {});
  reg.markFinished("toolu_2");  // finished playtest still owed its result
  // One run leaves and one enters, so the count stays at 65. Run 1 goes together with its task id,
  // while run 2 survives because its result was not delivered.
  reg.noteTaskStarted("toolu_65", "task_65", "", {});
  EXPECT_EQ(reg.runs.size(), 65u);
  EXPECT_FALSE(reg.runs.contains("toolu_1"));
  EXPECT_EQ(reg.toolForTask("task_1"), "");
  EXPECT_TRUE(reg.runs.contains("toolu_2"));
  EXPECT_EQ(reg.toolForTask(" task_2 "), "toolu_2");
}

// Seven events go in and six observations come out. The title comes from the first line of the
// prompt because the start event has no description.
TEST_F(SubagentSessionTest, TaskEventsFeedTheDock) {
  auto cb = callback();
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":"task_started","tool_use_id":"toolu_t","task_id":"task_t",
      "task_type":"local_agent","parent_tool_use_id":"toolu_parent","prompt":"Check the lobby\nthen report",
      "is_backgrounded":false})"));
  // Links task_t to toolu_t. The next three events carry only the task id and reach the right
  // agent through this link.
  s->claudeSubagents.noteTaskStarted("toolu_t", "task_t", "", std::nullopt);
  // Runs of blanks inside the description collapse to one, giving "Running ls -la".
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":"task_progress","task_id":"task_t","description":"Running    ls -la ",
      "usage":{"total_tokens":5100,"tool_uses":4}})"));
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":"task_progress","task_id":"task_t","description":"  Reading files "})"));
  // The subtype is trimmed and compared without case, and a usage value that is not an object
  // counts as zero tokens.
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":" Task_Notification ","task_id":"task_t","status":"cancelled",
      "usage":"bad"})"));
  // A notification ends the run even when its status is not recognised, so "weird" becomes
  // "finished".
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":"task_notification","tool_use_id":"toolu_t","status":"weird",
      "summary":"done"})"));
  // For a failed run the summary text moves to the error field and the summary stays empty.
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":"task_notification","tool_use_id":"toolu_t","status":"failed",
      "summary":"crashed"})"));
  // No start was ever observed for this id, so progress alone creates no dock entry.
  dockClaudeTaskEvent(*s, cb, J(R"({"subtype":"task_progress","tool_use_id":"toolu_unknown","summary":"x"})"));

  ASSERT_EQ(observed.size(), 6u);
  const subagentObservation& started = observed[0].obs;
  EXPECT_EQ(observed[0].id, "toolu_t");
  EXPECT_EQ(started.state, "running");
  EXPECT_EQ(started.provider, "claude");
  EXPECT_EQ(started.parentID, "toolu_parent");
  EXPECT_EQ(started.title, "Check the lobby");
  EXPECT_EQ(started.background, std::optional<bool>(false));
  EXPECT_EQ(observed[1].obs.activity, "Running ls -la");
  EXPECT_EQ(observed[1].obs.tokens, 5100);
  EXPECT_EQ(observed[1].obs.toolCount, 4);
  EXPECT_EQ(observed[2].obs.activity, "Reading files");
  EXPECT_EQ(observed[3].obs.state, "stopped");
  EXPECT_EQ(observed[3].obs.tokens, 0);
  EXPECT_EQ(observed[4].obs.state, "finished");
  EXPECT_EQ(observed[4].obs.summary, "done");
  EXPECT_EQ(observed[5].obs.state, "failed");
  EXPECT_EQ(observed[5].obs.error, "crashed");
  EXPECT_EQ(observed[5].obs.summary, "");
}

// A foreground agent ends with its tool result, and the error text is the report without its
// framing. A background agent's tool result only answers the launch, so it must not end the agent.
TEST_F(SubagentSessionTest, TaskToolResultsEndForegroundAgentsOnly) {
  auto cb = callback();
  s->claudeSubagents.noteToolUse("toolu_fg", "Task", J(R"({"subagent_type":"general-purpose"})"));
  dockClaudeAgentToolUse(*s, "toolu_fg", "Task", "", cb, J(R"({"subagent_type":"general-purpose"})"));
  dockClaudeAgentToolResult(*s, "toolu_fg", "The report follows:\n  Out of memory", true, cb);
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[1].obs.state, "failed");
  EXPECT_EQ(observed[1].obs.error, "Out of memory");

  base::Json bgInput = J(R"({"description":"Watch the server","run_in_background":true})");
  s->claudeSubagents.noteToolUse("toolu_bg", "Task", bgInput);
  dockClaudeAgentToolUse(*s, "toolu_bg", "Task", "", cb, bgInput);
  // Neither the error flag nor text that is no acknowledgement matters here, since the input
  // already declared the run as background.
  dockClaudeAgentToolResult(*s, "toolu_bg", "whatever it says", true, cb);
  ASSERT_EQ(observed.size(), 3u);  // only the start
  EXPECT_EQ(observed[2].obs.background, std::optional<bool>(true));

  // Inputs without description, prompt or type, and other tools, start no agent.
  dockClaudeAgentToolUse(*s, "toolu_x", "Task", "", cb, J(R"({"model":"opus"})"));
  dockClaudeAgentToolUse(*s, "toolu_y", "Bash", "", cb, J(R"({"description":"ls"})"));
  EXPECT_EQ(observed.size(), 3u);
}

// A patch that changes only the status leaves the run in the foreground. The second patch finds
// toolu_m through task_m and enters it in both the pending and the confirmed set.
TEST_F(SubagentSessionTest, BackgroundedTaskIsHeldByTheTurn) {
  s->claudeSubagents.noteTaskStarted("toolu_m", "task_m", "general-purpose", false);
  handleClaudeTaskBackgrounded(*s, J(R"({"subtype":"task_updated","task_id":"task_m","patch":{"status":"running"}})"));
  EXPECT_FALSE(s->claudeSubagents.isBackground("toolu_m"));
  handleClaudeTaskBackgrounded(*s, J(R"({"subtype":"task_updated","task_id":"task_m","patch":{"is_backgrounded":true}})"));
  EXPECT_TRUE(s->claudeSubagents.isBackground("toolu_m"));
  EXPECT_EQ(s->persistentPendingBackgroundIDs, std::set<std::string>{"toolu_m"});
  EXPECT_EQ(s->persistentConfirmedBackgroundIDs, std::set<std::string>{"toolu_m"});
}

// A hint with a parent id is tagged with the trimmed agent id and also becomes that agent's
// activity. The main agent's hint goes out unchanged and touches no dock entry, which leaves two
// observations: the start and one activity.
TEST_F(SubagentSessionTest, SubagentToolHintsCarryTheAgentAndFeedItsActivity) {
  auto cb = callback();
  dockClaudeAgentToolUse(*s, "toolu_s", "Task", "", cb, J(R"({"description":"Explore"})"));
  emitClaudeToolUseHint(*s, "Read", J("{}"), " toolu_s ", cb);
  emitClaudeToolUseHint(*s, "Read", J("{}"), "", cb);
  emitClaudeToolUseHint(*s, "Unknown", J("{}"), "", cb);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type, "working_hint");
  EXPECT_EQ(J(sent[0].Content.c_str())["agent_id"], "toolu_s");
  EXPECT_EQ(sent[1].Content, R"({"label":"Reading","detail":"Main.lua"})");
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[1].obs.activity, "Reading Main.lua");
}

}  // namespace
}  // namespace kavrino::claude
