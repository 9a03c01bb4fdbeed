/*
 * Checks thread tracking and report extraction on small literal JSON inputs, without a running
 * Codex. The table tests use new sets for each row, while the collab call test deliberately
 * carries its two sets from step to step, so the order of its statements matters. Both snake_case
 * and camelCase spellings appear among the inputs.
 */
#include "codex/child_threads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrino::codex {
namespace child_threads_test {

using base::Json;

// Each row starts from empty sets, because the rows share the id t1 and a leftover entry would
// satisfy a later row.
TEST(CodexChildThreads, TrackingTable) {
  // The role may sit inside the thread object or beside it, and the last row has no thread object
  // at all, with the ids directly on the params.
  const struct {
    const char* name;
    const char* params;
    bool child, playtest;
  } started[] = {
      {"no parent", R"({"thread":{"id":"t1"}})", false, false},
      {"parent, plain role", R"({"thread":{"id":"t1","parentThreadId":"p","agentRole":"worker"}})", true, false},
      {"tester role in any spelling", R"({"thread":{"id":"t1","parent_thread_id":"p"},"agent_role":"Roblox-Tester"})", true, true},
      {"ids on params", R"({"threadId":"t1","parentThreadId":"p","agentRole":"ROBLOX_TESTER"})", true, true},
  };
  for (const auto& c : started) {
    codexThreadSet children, playtest;
    EXPECT_EQ(codexTrackStartedChildThread(Json::parse(c.params), children, playtest), c.child) << c.name;
    EXPECT_EQ(children.count("t1") > 0, c.child) << c.name;
    EXPECT_EQ(playtest.count("t1") > 0, c.playtest) << c.name;
  }

  // The last row carries a usable thread id but is refused for its kind, which shows that an id
  // alone is not enough.
  const struct {
    const char* name;
    const char* params;
    bool child, playtest;
  } activity[] = {
      {"params member", R"({"subAgentActivity":{"agentThreadId":"t1","agentRole":"roblox_tester"}})", true, true},
      {"item of its kind", R"({"item":{"type":"sub_agent_activity","agent_thread_id":"t1","role":"worker"}})", true, false},
      {"item of another kind", R"({"item":{"type":"agentMessage","agent_thread_id":"t1"}})", false, false},
  };
  // The function returns nothing, so the sets are the only evidence.
  for (const auto& c : activity) {
    codexThreadSet children, playtest;
    codexTrackSubAgentActivity(Json::parse(c.params), children, playtest);
    EXPECT_EQ(children.count("t1") > 0, c.child) << c.name;
    EXPECT_EQ(playtest.count("t1") > 0, c.playtest) << c.name;
  }
}

TEST(CodexChildThreads, FinishedSubagent) {
  // The upper-case status must still match the lower-case list of ended states.
  EXPECT_EQ(codexFinishedSubAgentThread(Json::parse(R"({"subAgentActivity":{"status":"COMPLETED","threadId":"t1"}})")), "t1");
  EXPECT_EQ(codexFinishedSubAgentThread(Json::parse(R"({"subAgentActivity":{"status":"running","threadId":"t1"}})")),
            std::nullopt);
  // With no status the subagent is not reported as ended, even though its thread is known.
  EXPECT_EQ(codexFinishedSubAgentThread(Json::parse(R"({"subAgentActivity":{"threadId":"t1"}})")), std::nullopt);
  // The kind of an item is read from `type` alone here.
  EXPECT_EQ(codexFinishedSubAgentThread(Json::parse(R"({"item":{"kind":"subAgentActivity","status":"closed","threadId":"t1"}})")),
            std::nullopt);
  EXPECT_EQ(codexFinishedSubAgentThread(Json::parse(R"({"item":{"type":"subAgentActivity","status":"closed","threadId":"t1"}})")),
            "t1");
}

TEST(CodexChildThreads, CollabCallsAndPlaytestRunners) {
  const Json wake = Json::parse(R"({"type":"collabAgentToolCall","tool":"send_input","receiverThreadIds":["c1"]})");
  const Json spawn = Json::parse(
      R"({"type":"collabAgentToolCall","tool":"spawnAgent","prompt":"Please USE ONLY PLAYTEST TOOLS","receiverThreadIds":["c2"]})");
  const Json wait = Json::parse(R"({"type":"collabAgentToolCall","tool":"wait","receiverThreadIds":["c2"]})");
  codexThreadSet children, playtest;
  // Both trackers see all three items, so each one's own filtering is under test, not just its
  // inserts.
  for (const auto* item : {&wake, &spawn, &wait}) {
    codexTrackCollabReceiverThreads(*item, children);
    codexTrackPlaytestSubagents(*item, playtest);
  }
  // c1 comes from the wake call and c2 from the spawn; the wait names c2 as well but adds nothing.
  EXPECT_EQ(children, (codexThreadSet{"c1", "c2"}));
  // c2 is a runner because of the spawn prompt's wording. The wake call has no such effect on c1.
  EXPECT_EQ(playtest, (codexThreadSet{"c2"}));
  EXPECT_TRUE(codexIsWakeAgentCollabItem(wake));
  EXPECT_TRUE(codexPlaytestWaitItem(wait));
  EXPECT_TRUE(codexHasPlaytestReceiver(wait, playtest));
  // This holds only until the tool call below makes c1 a runner, so it has to stay above it.
  EXPECT_FALSE(codexHasPlaytestReceiver(wake, playtest));

  const Json tool = Json::parse(R"({"type":"mcpToolCall","tool":"KAVRINO_TEST_start_playtest"})");
  EXPECT_TRUE(codexTrackPlaytestToolUse(tool, "c1", playtest));
  // The same call again returns false because c1 is already in the set.
  EXPECT_FALSE(codexTrackPlaytestToolUse(tool, "c1", playtest));
  EXPECT_FALSE(codexTrackPlaytestToolUse(Json::parse(R"({"type":"mcpToolCall","tool":"read_file"})"), "c3", playtest));

  // Candidate rule.
  EXPECT_TRUE(codexIsPlaytestAgentCandidate("stranger", children, playtest));
  // A blank id cannot be matched to a known child, so it stays a candidate.
  EXPECT_TRUE(codexIsPlaytestAgentCandidate(" ", children, playtest));
  // c2 is in both sets; the playtest mark outweighs being a child.
  EXPECT_TRUE(codexIsPlaytestAgentCandidate("c2", children, playtest));
  // A new id is needed for the refusal: c1 and c2 are both runners by now, so neither could show
  // it.
  children.insert("c4");
  EXPECT_FALSE(codexIsPlaytestAgentCandidate("c4", children, playtest));
}

TEST(CodexChildThreads, ReportExtraction) {
  // Lets exactly one agent through, so a row where another agent has text proves that the filter
  // is applied.
  codexPlaytestAgentFilter onlyTester{[](const std::string& id) { return id == "tester"; }};
  // The rows cover the three routes to a report: wait states, wait output and a notification in a
  // user message. Each route has at least one row that must yield nothing. " Passed " is expected
  // back trimmed, and the role "User" must match regardless of case.
  const struct {
    const char* name;
    const char* item;
    std::optional<std::string> want;
  } cases[] = {
      {"wait states", R"({"type":"collabAgentToolCall","tool":"wait","agentsStates":{"other":{"message":"no"},"tester":{"status":"completed","message":" Passed "}}})",
       "Passed"},
      {"wait states, empty message", R"({"type":"collabAgentToolCall","tool":"wait","agentsStates":{"tester":{"message":""}}})",
       std::nullopt},
      {"spawn is not a wait", R"({"type":"collabAgentToolCall","tool":"spawnAgent","agentsStates":{"tester":{"message":"x"}}})",
       std::nullopt},
      {"wait output", R"({"type":"function_call_output","output":"{\"status\":{\"tester\":{\"completed\":\"All good\"}}}"})",
       "All good"},
      {"wait output not JSON", R"({"type":"function_call_output","output":"oops"})", std::nullopt},
      {"subagent notification", R"({"type":"message","role":"User","content":[{"type":"input_text","text":"<subagent_notification>{\"agent_id\":\"tester\",\"status\":{\"completed\":\"Report\"}}</subagent_notification>"}]})",
       "Report"},
      {"notification of another agent", R"({"type":"message","role":"user","content":[{"text":"<subagent_notification>{\"agent_id\":\"x\",\"status\":{\"completed\":\"R\"}}</subagent_notification>"}]})",
       std::nullopt},
      {"tags reversed", R"({"type":"message","role":"user","content":[{"text":"</subagent_notification>{\"agent_id\":\"tester\",\"status\":{\"completed\":\"R\"}}<subagent_notification>"}]})",
       std::nullopt},
      {"broken JSON", R"({"type":"message","role":"user","content":[{"text":"<subagent_notification>{nope</subagent_notification>"}]})",
       std::nullopt},
      {"assistant message", R"({"type":"message","role":"assistant","content":[{"text":"<subagent_notification>{\"agent_id\":\"tester\",\"status\":{\"completed\":\"R\"}}</subagent_notification>"}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexPlaytestResultFromItem(Json::parse(c.item), onlyTester), c.want) << c.name;
  }
  // Agent "a" would be refused by onlyTester, so this result depends on the default filter.
  EXPECT_EQ(codexPlaytestResultFromNotificationText(
                "<subagent_notification>{\"agent_id\":\"a\",\"status\":{\"completed\":\"R\"}}</subagent_notification>", {}),
            "R");  // no filter allows every agent
}

}  // namespace child_threads_test
}  // namespace kavrino::codex
