/*
 * Checks the timeline through the JSON that payload builds and through the session functions
 * around it. The fixture swaps the global clock for a manual one, so times move only when a test
 * advances them and the expected values are exact. The cases run from stage stamps and first-seen
 * times to the event fields, the posting at the end of a turn and the forwarding of stages from
 * codexTurnStages.
 */
#include "codex/turn_timeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "codex/pre_dispatch.h"
#include "codex/turn_stages.h"
#include "session/session.h"

namespace kavrino::codex {
namespace turn_timeline_test {

using namespace std::chrono_literals;
using base::Json;

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override { base::setClockForTesting(&clock_); }
  // The global clock must let go of clock_ before the fixture that owns it is destroyed.
  void TearDown() override { base::setClockForTesting(nullptr); }
  Json timelineOf(codexTurnTimeline& t, const std::string& outcome = "done") {
    return t.payload("chat-1", "chat-1:2", "gpt-5.4", "priority", outcome, 0ns);
  }
  base::ManualClock clock_;
};

TEST_F(TimelineTest, Table) {
  // ms is the target time since receipt, not a step: after a stamp at 10, asking for 300 advances
  // the clock by 290.
  auto stampAt = [&](codexTurnTimeline& t, const char* stage, int64_t ms) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow() - t.receivedAt());
    clock_.advance(std::chrono::milliseconds(ms) - now);
    t.noteStage(stage);
  };
  {
    // Durations only between stamped stages whose stamps do not go backwards.
    codexTurnTimeline u;
    u.beginFrame();
    stampAt(u, "app_server", 10);
    stampAt(u, "mcp_ready", 300);
    stampAt(u, "thread", 400);
    stampAt(u, "turn_start", 900);
    // In the stage order thread (400) comes before mcp_ready (300): no entry for thread.
    Json tl = timelineOf(u)["timeline"];
    EXPECT_EQ(tl["at_ms"].dump(), R"({"app_server":10,"thread":400,"mcp_ready":300,"turn_start":900})");
    EXPECT_EQ(tl["dur_ms"].dump(), R"({"app_server":390,"mcp_ready":600})");
  }
  {
    // A stage entered twice keeps its first stamp; the second frame stamps nothing but counts.
    codexTurnTimeline t;
    t.beginFrame();
    stampAt(t, "app_server", 10);
    stampAt(t, "app_server", 20);
    EXPECT_FALSE(t.beginFrame());
    // The clock moves to 30, but noteStage drops the stamp because the second beginFrame closed
    // the first-frame window.
    stampAt(t, "thread", 30);
    Json p = timelineOf(t);
    EXPECT_EQ(p["timeline"]["at_ms"].dump(), R"({"app_server":10})");
    EXPECT_EQ(p["timeline"]["frames"], 2);
    EXPECT_EQ(p["duration_ms"], -1);  // no model request in the first frame
  }
  {
    codexTurnTimeline t;
    t.beginFrame();
    stampAt(t, "model_request", 42);
    // 1023 bytes is one short of a kilobyte, so the integer division by 1024 gives 0.
    t.noteFrameFacts(true, false, 1023);
    EXPECT_EQ(timelineOf(t)["duration_ms"], 42);
    EXPECT_EQ(timelineOf(t)["timeline"]["rollout_kb"], 0);
    EXPECT_EQ(timelineOf(t)["timeline"]["app_server_reused"], true);
  }
}

TEST_F(TimelineTest, OutputsAndHints) {
  // Label matching ignores case and outer spaces, and a blank detail counts as none.
  struct Hint {
    std::string content;
    bool bare;
  } hints[] = {
      {R"({"label":"Thinking"})", true},
      {R"({"label":" thinking ","detail":" "})", true},
      {R"({"label":"Thinking","detail":"Reading files"})", false},
      {R"({"label":"Thinking","n":1})", false},
      {"not json", false},
  };
  for (const auto& h : hints) EXPECT_EQ(isBareThinkingHint(h.content), h.bare) << h.content;

  // No beginFrame here: outputs are recorded without a frame, unlike stages.
  codexTurnTimeline t;
  clock_.advance(7ms);
  // This bare hint at 7 ms leaves first_hint_ms unset; the detailed one at 10 ms sets it.
  t.noteOutput("working_hint", R"({"label":"Thinking"})");
  t.noteOutput("thinking", "{}");
  clock_.advance(3ms);
  t.noteOutput("working_hint", R"({"label":"Thinking","detail":"Reading"})");
  t.noteOutput("agent_text_delta", R"({"text":"hi"})");
  t.noteOutput("agent_text_discard", "{}");
  // The delta has already set the text time, so this call changes nothing and first_text_live
  // stays true.
  t.noteParentText();
  Json tl = timelineOf(t)["timeline"];
  EXPECT_EQ(tl["first_think_ms"], 7);
  EXPECT_EQ(tl["first_hint_ms"], 10);
  EXPECT_EQ(tl["first_text_ms"], 10);
  EXPECT_EQ(tl["first_text_live"], true);
  EXPECT_EQ(tl["text_streamed"], true);
  EXPECT_EQ(tl["text_discards"], 1);
  EXPECT_FALSE(tl.contains("answered_before_stop"));
  EXPECT_FALSE(tl.contains("app_server_reused"));

  // Parent text comes first here, so the later delta is not the live first text.
  codexTurnTimeline byParent;
  byParent.noteParentText();
  byParent.noteOutput("agent_text_delta", "{}");
  EXPECT_EQ(timelineOf(byParent)["timeline"]["first_text_live"], false);

  codexTurnTimeline stopped;
  EXPECT_EQ(timelineOf(stopped, "stopped")["timeline"]["answered_before_stop"], false);
  // The clock has not moved since this timeline was created, so the stamp is 0 ms, which must
  // still count as seen.
  stopped.noteParentTurnEnded();
  EXPECT_EQ(timelineOf(stopped, "stopped")["timeline"]["answered_before_stop"], true);
}

TEST_F(TimelineTest, EventRecord) {
  codexTurnTimeline t;
  Json p = t.payload("chat-1", "chat-1:2", "gpt-5.4", "economy", "error", 1500ms);
  EXPECT_EQ(p["event_type"], "helper_turn_timeline");
  EXPECT_EQ(p["event_id"], "chat-1:2:helper_turn_timeline");
  EXPECT_EQ(p["reason"], "error");
  EXPECT_EQ(p["use_kavrino_credits"], true);
  EXPECT_EQ(p["timeline"]["total_ms"], 1500);
  EXPECT_EQ(p["timeline"]["schema"], 2);
  EXPECT_EQ(p["client"]["arch"], "x64");
}

TEST_F(TimelineTest, SessionFinishLogsAndPostsOnce) {
  auto s = session::NewClaudeSession("chat-1", "/tmp");
  {
    std::lock_guard lock(s->mu);
    s->apiKey = "key-1";
  }
  // Both flags are needed; either one off gives a null timeline.
  EXPECT_FALSE(startCodexTurnTimeline(*s, false, true));
  EXPECT_FALSE(startCodexTurnTimeline(*s, true, false));
  auto t = startCodexTurnTimeline(*s, true, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(currentCodexTurnTimeline(*s), t);
  std::vector<std::pair<std::string, Json>> posts;
  auto saved = postCodexTurnTimeline;
  postCodexTurnTimeline = [&](const std::string& key, const Json& e) { posts.emplace_back(key, e); };
  auto stuck = codexPreDispatchStuckError(std::make_shared<codexPreDispatchStuck>());
  // The padded identity is trimmed, as the turn_id check below shows. The session is not killed,
  // so the stall error decides the outcome.
  finishCodexTurnTimeline(*s, t, " chat-1:2 ", "gpt-5.4", "priority", stuck);
  finishCodexTurnTimeline(*s, nullptr, "chat-1:2", "gpt-5.4", "priority", std::nullopt);
  auto untracked = startCodexTurnTimeline(*s, true, true);
  finishCodexTurnTimeline(*s, untracked, "", "gpt-5.4", "priority", std::nullopt);  // no identity: no post
  // The replacement captures posts by reference, so it must be gone before this test returns. It
  // is restored ahead of the ASSERT because a failed ASSERT leaves the function early.
  postCodexTurnTimeline = saved;
  EXPECT_FALSE(currentCodexTurnTimeline(*s));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, "key-1");
  EXPECT_EQ(posts[0].second["reason"], "pre_dispatch_stall");
  EXPECT_EQ(posts[0].second["turn_id"], "chat-1:2");
}

TEST_F(TimelineTest, StageRecordForwardsMarkedStages) {
  auto t = std::make_shared<codexTurnTimeline>();
  t->beginFrame();
  codexTurnStages stages("chat-1", "user");
  stages.setTimeline(t);
  stages.enter("app_server");
  // first_output is in the reported stage order, so its absence from at_ms shows that enterUntimed
  // made no stamp.
  stages.enterUntimed("first_output");
  EXPECT_EQ(timelineOf(*t)["timeline"]["at_ms"].dump(), R"({"app_server":0})");
}

}  // namespace turn_timeline_test
}  // namespace kavrino::codex
