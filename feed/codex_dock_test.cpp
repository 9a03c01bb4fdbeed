/*
 * Feeds hand-written notifications through codexDockObserveNotification and checks the resulting
 * cards, then runs the child records against the same dock. The fixture puts its own dock on the
 * session before a test body starts, so the functions under test find that one through the
 * session. Cards are read by snapshot, which spares the tests from depending on when the throttle
 * sends an update. Within a test the order of notifications matters, since later ones build on the
 * cards that earlier ones opened.
 */
#include "feed/codex_dock.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "feed/codex_child_agents.h"
#include "session/session.h"

namespace kavrino::feed {
namespace codex_dock_test {

using base::Json;

class CodexDock : public ::testing::Test {
 protected:
  CodexDock() {
    dock = std::make_shared<subagentDock>();
    // The timer callback is dropped and a fixed identifier returned, so no held-back update goes
    // out on its own while a test runs.
    dock->setTimers({[](std::chrono::nanoseconds, std::function<void()>) { return uint64_t{1}; }, [](uint64_t) {}});
    s.subagentDock = dock;
  }
  // By default the notification belongs to the parent; child tests pass both the thread and true.
  std::string observe(const char* method, const char* params, const std::string& thread = "", bool child = false) {
    return codexDockObserveNotification(s, method, Json::parse(params), thread, child, playtest, emit);
  }
  subagentUpdate card(const std::string& id) {
    auto [u, ok] = dock->snapshot(id);
    // A missing card is reported without ending the test, because gtest's fatal assertions need a
    // function that returns void.
    EXPECT_TRUE(ok) << id;
    return u;
  }
  bool known(const std::string& id) { return dock->known(id); }

  session::ClaudeSession s;
  std::shared_ptr<subagentDock> dock;
  std::set<std::string> playtest;
  std::vector<desktopwire::StreamMessage> sent;
  Emitter emit = [this](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
};

TEST_F(CodexDock, ThreadStartedCards) {
  observe("thread/started", R"({"thread":{"id":"lonely"}})");
  EXPECT_FALSE(known("lonely"));

  // The title takes the role, not the nickname, and only the first line of the preview.
  observe("thread/started",
          R"({"thread":{"id":"c1","parentThreadId":"p","agentRole":"roblox_tester","agentNickname":"Ada","preview":"Run the obby\nthen report","model":"m1"}})");
  auto c1 = card("c1");
  EXPECT_EQ(c1.Kind, "roblox_tester");
  EXPECT_TRUE(c1.Playtest);
  EXPECT_EQ(c1.Title, "roblox_tester \u00b7 Run the obby");
  EXPECT_EQ(c1.ParentID, "p");
  EXPECT_EQ(c1.Provider, "codex");
  EXPECT_EQ(c1.State, "running");

  // The same fields in snake case, with no role: the nickname reaches the title but not the kind.
  observe("thread/started", R"({"thread":{"id":"c2","parent_thread_id":"p","agent_nickname":"Ada","preview":"Fix it"}})");
  EXPECT_EQ(card("c2").Kind, "");
  EXPECT_EQ(card("c2").Title, "Ada \u00b7 Fix it");
}

TEST_F(CodexDock, SpawnCallsAndWaitStates) {
  const char* spawnFailed =
      R"({"item":{"type":"collabAgentToolCall","tool":"spawn_agent","status":"failed","senderThreadId":"p","agentType":"worker","prompt":"Build the door","model":"m","receiverThreadIds":["a","b","c"]}})";
  // No started item came before, so this one notification both opens the three cards and fails
  // them.
  observe("item/completed", spawnFailed);
  for (const char* id : {"a", "b", "c"}) {
    auto u = card(id);
    EXPECT_EQ(u.State, "failed") << id;
    EXPECT_EQ(u.Error, "Could not start the agent.") << id;
    EXPECT_EQ(u.Kind, "worker") << id;
    EXPECT_EQ(u.Model, "m") << id;
  }

  // No role is given; the wording of the prompt alone marks the card as a playtest.
  observe("item/started",
          R"({"item":{"type":"collabAgentToolCall","tool":"spawnAgent","prompt":"Start a playtest and report","receiverThreadIds":["t"]}})");
  EXPECT_TRUE(card("t").Playtest);

  // One call, three outcomes: "t" has a card and finishes, "ghost" has none but gets a failed one,
  // and "later" is still running and gets none.
  observe("item/completed",
          R"({"item":{"type":"collabAgentToolCall","tool":"wait","agentsStates":{"t":{"status":"completed","message":"All good"},"ghost":{"status":"not_found","message":"no such agent"},"later":{"status":"running"}}}})");
  EXPECT_EQ(card("t").State, "finished");
  EXPECT_EQ(card("t").Summary, "All good");
  EXPECT_EQ(card("ghost").State, "failed");
  EXPECT_EQ(card("ghost").Error, "no such agent");
  EXPECT_FALSE(known("later"));
}

TEST_F(CodexDock, ChildItemsCountToolsAndSummaries) {
  EXPECT_EQ(observe("item/started", R"({"item":{"type":"commandExecution","command":"ls"}})", "c", true), "c");
  EXPECT_EQ(card("c").ToolCount, 1);
  // The completed half of the same command must not raise the count again.
  observe("item/completed", R"({"item":{"type":"commandExecution","command":"ls"}})", "c", true);
  EXPECT_EQ(card("c").ToolCount, 1);
  // A collab call made by a child is one of its tool uses; its receivers get no card.
  observe("item/started", R"({"item":{"type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["gc"]}})", "c", true);
  EXPECT_EQ(card("c").ToolCount, 2);
  EXPECT_FALSE(known("gc"));
  observe("item/completed", R"({"item":{"type":"agentMessage","text":"Done here"}})", "c", true);
  EXPECT_EQ(card("c").Summary, "Done here");
  // Without an item there is nothing to tag, so the result is empty even for a child thread.
  EXPECT_EQ(observe("item/started", "{}", "c", true), "");
}

TEST_F(CodexDock, TokensTurnEndsAndActivity) {
  // The card has to exist first, as token counts for unknown threads are dropped.
  observe("thread/started", R"({"thread":{"id":"c","parentThreadId":"p"}})");
  observe("thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"totalTokens":1234.9}}})", "c", true);
  // A lower total that arrives later must not bring the count down: it stays at 1234, the whole
  // part of 1234.9.
  observe("thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"totalTokens":5}}})", "c", true);
  EXPECT_EQ(card("c").Tokens, 1234);

  // The end of a normal turn does not finish the card, whereas the failed turn after it does end
  // it.
  observe("turn/completed", R"({"turn":{"status":"completed"}})", "c", true);
  EXPECT_EQ(card("c").State, "running");
  observe("turn/completed", R"({"turn":{"status":"failed","error":{"message":"model overloaded"}}})", "c", true);
  EXPECT_EQ(card("c").State, "failed");
  EXPECT_EQ(card("c").Error, "model overloaded");

  // Sent as the parent's item, with the child named inside it. The failed card reopens and its end
  // time goes back to 0.
  observe("item/completed", R"({"item":{"type":"subagentactivity","agentThreadId":"c","kind":"interacted"}})");
  EXPECT_EQ(card("c").State, "running");
  EXPECT_EQ(card("c").EndedAt, 0);
  observe("item/completed", R"({"item":{"type":"subagentactivity","agentThreadId":"c","status":"closed"}})");
  EXPECT_EQ(card("c").State, "stopped");
  // Written with an underscore it is not this item type.
  observe("item/completed", R"({"item":{"type":"sub_agent_activity","agentThreadId":"x","status":"closed"}})");
  EXPECT_FALSE(known("x"));
}

TEST_F(CodexDock, FinishTurnSettlesRunningCards) {
  for (const char* id : {"a", "b"}) {
    observe("thread/started", (std::string(R"({"thread":{"parentThreadId":"p","id":")") + id + "\"}}").c_str());
  }
  // Only "a" is in the set, so "b" is still running when the second call stops it.
  codexDockFinishTurn(s, {"a"}, false, emit);
  EXPECT_EQ(card("a").State, "running");
  EXPECT_TRUE(card("a").Background);
  codexDockFinishTurn(s, {"b"}, true, emit);
  EXPECT_EQ(card("b").State, "stopped");
}

TEST(CodexDockRole, FromItemOrArguments) {
  // Both places name a role, and the one on the item wins.
  EXPECT_EQ(codexDockAgentRole(Json::parse(R"({"agent_role":"x","arguments":{"agent_type":"y"}})")), "x");
  EXPECT_EQ(codexDockAgentRole(Json::parse(R"({"arguments":"{\"subagent_type\":\"tester\"}"})")), "tester");
  EXPECT_EQ(codexCollabToolName(Json::parse(R"({"callName":"Send_Input"})")), "sendinput");
}

// The child records, against the same dock.
TEST_F(CodexDock, ChildAgentsRunningAndUnfinished) {
  using TP = codexChildAgents::TimePoint;
  codexChildAgents kids;
  const TP now{};
  EXPECT_EQ(kids.get("", now), nullptr);
  // A null child returns before the interrupt or the reason is looked at.
  kids.stop(nullptr, nullptr, "x");  // nothing

  kids.noteTurnStarted("done-in-dock", "t1", now);
  // Opens a finished card while the record still has an active turn, so the dock alone keeps this
  // child out of both lists below.
  observe("item/completed",
          R"({"item":{"type":"collabAgentToolCall","tool":"wait","agentsStates":{"done-in-dock":{"status":"completed"}}}})");
  kids.noteTurnStarted("active", "t2", now);
  kids.noteTurnStarted("stopped-first", "t3", now);
  int interrupts = 0;
  auto interrupt = [&](const std::string&, const std::string& turn) -> base::Status {
    ++interrupts;
    EXPECT_EQ(turn, "t3");
    return base::fail("engine gone");
  };
  // The interrupt fails, yet the child counts as stopped: the second call neither replaces the
  // reason nor sends another request.
  kids.stop(interrupt, kids.find("stopped-first"), "watchdog_silence");
  kids.stop(interrupt, kids.find("stopped-first"), "loop_guard_x");
  EXPECT_EQ(kids.find("stopped-first")->stoppedBy, "watchdog_silence");
  EXPECT_EQ(interrupts, 1);
  kids.noteTurnStarted("stopped-first", "t4", now);  // stays stopped

  // get makes a record with no turn, so stop has nothing to interrupt and only notes the reason.
  kids.get("no-turn", now)->turnID.clear();
  kids.stop(interrupt, kids.find("no-turn"), "parent_frame_ended");  // no turn: no request
  EXPECT_EQ(interrupts, 1);

  const std::set<std::string> set = {"done-in-dock", "active", "stopped-first", "never-seen"};
  EXPECT_EQ(kids.running(s, set), std::vector<std::string>{"active"});
  // "active" and "never-seen" have no card, which counts as running. "never-seen" has no record
  // either, so it is unfinished without being in the running list above.
  EXPECT_EQ(kids.unfinished(s, set), (std::vector<std::string>{"active", "never-seen"}));
  kids.noteTurnCompleted("active");
  EXPECT_TRUE(kids.running(s, set).empty());
  // Completing an unknown thread must not create a record.
  kids.noteTurnCompleted("unknown");
  EXPECT_EQ(kids.find("unknown"), nullptr);
}

TEST(CodexChildAgentsHints, WaitHintAndOrphans) {
  std::vector<desktopwire::StreamMessage> sent;
  emitCodexChildWaitHint([&](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); }, 2);
  emitCodexChildWaitHint(nullptr, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "working_hint");
  EXPECT_EQ(sent[0].Content, "{\"detail\":\"\u00b7 2 running\",\"label\":\"Waiting for subagents\"}");

  std::vector<std::string> reasons;
  auto stopEngine = [&](const std::string& r) { reasons.push_back(r); };
  // Only the last of the three calls has both a callable and an unfinished child, so a single
  // reason is recorded.
  noteCodexOrphanedChildren(stopEngine, {});
  noteCodexOrphanedChildren(nullptr, {"a"});
  noteCodexOrphanedChildren(stopEngine, {"a"});
  EXPECT_EQ(reasons, std::vector<std::string>{"orphaned_child_agents"});
}

}  // namespace codex_dock_test
}  // namespace kavrino::feed
