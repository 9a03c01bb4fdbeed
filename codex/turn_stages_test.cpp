/*
 * Checks the stage record against a hand-driven clock, and the text and JSON helpers against
 * literal inputs. The fixture's tests advance the clock between stage entries, so the expected
 * times are exact sums of those steps. The helper tests need no clock and mostly pin precedence:
 * which rule, field or id wins when several could apply.
 */
#include "codex/turn_stages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace kavrino::codex {
namespace turn_stages_test {

using base::Json;
using namespace std::chrono_literals;

class CodexTurnStagesTest : public ::testing::Test {
 protected:
  // The clock must be in place before a test builds its record, because the constructor reads the
  // start time from it. TearDown unhooks it before clock_ is destroyed with the fixture.
  void SetUp() override { base::setClockForTesting(&clock_); }
  void TearDown() override { base::setClockForTesting(nullptr); }
  base::ManualClock clock_;
};

TEST_F(CodexTurnStagesTest, ActiveTimeCountsOnlyActiveStages) {
  codexTurnStages st(" chat ", "user");
  st.enter("app_server");
  clock_.advance(5s);  // not active
  st.enter("thread", "app_server_reused=true");
  clock_.advance(2s);
  st.enter("mcp_ready");
  clock_.advance(7s);  // not active
  st.enter("turn_start");
  clock_.advance(1500ms);
  // 2 s in thread plus 1.5 s in turn_start; the 5 s and 7 s in the other stages are left out.
  EXPECT_EQ(st.activeElapsed(clock_.steadyNow()), 3500ms);
  // A time before the open window's start counts only the closed windows.
  EXPECT_EQ(st.activeElapsed(clock_.steadyNow() - 1h), 2000ms);
  // Reset while turn_start is still open, so the next second counts without a new entry.
  st.resetActive(clock_.steadyNow());
  EXPECT_EQ(st.activeElapsed(clock_.steadyNow()), 0ms);
  clock_.advance(1s);
  EXPECT_EQ(st.activeElapsed(clock_.steadyNow()), 1000ms);

  // Re-entering a stage keeps its first stamp but moves the active window.
  st.enter("thread");
  clock_.advance(1s);
  // One second of turn_start, closed by the re-entry, plus one second of the new thread window.
  EXPECT_EQ(st.activeElapsed(clock_.steadyNow()), 2000ms);
  Json s = st.summary();
  // turn_start is stamped at 5 + 2 + 7 = 14 s. The second thread entry came at 16.5 s, yet its
  // stamp stays 5000.
  EXPECT_EQ(s["stages_ms"], (Json{{"app_server", 0}, {"thread", 5000}, {"mcp_ready", 7000}, {"turn_start", 14000}}));
  EXPECT_EQ(s["stage"], "thread");
  EXPECT_EQ(s["stream_retries"], 0);
  EXPECT_FALSE(s.contains("stream_retry_classes"));
}

TEST_F(CodexTurnStagesTest, StreamRetriesAreNumberedAndClassified) {
  codexTurnStages st("chat", "continuation");
  st.enter("await_dispatch");
  // The text says "SSE" in capitals and the match sits mid-text, so this covers both the lowering
  // and the substring search.
  EXPECT_EQ(st.noteStreamRetry("codex_will_retry", "Reconnecting... 1/5 | idle timeout waiting for SSE"), 1);
  EXPECT_EQ(st.noteStreamRetry("router_restart_notice", "Connection to the model dropped — retrying…"), 2);
  Json s = st.summary();
  EXPECT_EQ(s["stream_retries"], 2);
  EXPECT_EQ(s["stream_retry_classes"], (Json{"sse_idle_timeout", "router_restart"}));
  EXPECT_EQ(st.retriesForTesting()[1].Source, "router_restart_notice");
}

TEST(CodexStreamRetryText, ClassesFirstRuleWins) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The 503 and 429 rows each match two rules and fail if those rules swap places.
  for (const Case& c : std::vector<Case>{
           {"", "unknown"},
           {"stream disconnected before completion: idle timeout waiting for SSE", "sse_idle_timeout"},
           {"failed to parse ResponseCompleted", "bad_response_completed"},
           {"stream closed before response.completed", "closed_before_completed"},
           {"response.failed event received", "response_failed"},
           {"error sending request for url (http://127.0.0.1:1/v1/responses)", "connect_failed"},
           {"dns error; 503", "connect_failed"},
           {"error decoding response body", "body_transport"},
           {"unexpected status 429 Too Many Requests", "rate_limited"},
           {"unexpected status 502 Bad Gateway", "http_status"},
           {"something else", "other"},
       }) {
    EXPECT_EQ(classifyCodexStreamRetry(c.text), c.want) << c.text;
  }
}

TEST(CodexStreamRetryText, WillRetryTextAndItemIDs) {
  // " m " is trimmed before it is compared, so the top-level "m" is dropped as a duplicate.
  EXPECT_EQ(codexWillRetryText(Json::parse(R"({"error":{"message":" m ","additionalDetails":"d"},"message":"m"})")),
            "m | d");
  // A string error is not searched for fields and a numeric message is skipped, which leaves
  // nothing to join.
  EXPECT_EQ(codexWillRetryText(Json::parse(R"({"error":"text","message":5})")), "");
  EXPECT_EQ(codexNotificationItemID(Json::parse(R"({"item":{"id":"rs_kavrino_restart_1"}})")), "rs_kavrino_restart_1");
  // An empty item does not hide the top-level id.
  EXPECT_EQ(codexNotificationItemID(Json::parse(R"({"item":{},"id":"top"})")), "top");
  // A blank itemId counts as absent, so the second spelling is used.
  EXPECT_EQ(codexNotificationItemID(Json::parse(R"({"itemId":" ","item_id":"b"})")), "b");
  // Surrounding spaces are ignored and no suffix is required, while a prefix one character short
  // is refused.
  EXPECT_TRUE(isCodexRouterRestartItemID(" rs_kavrino_restart_ "));
  EXPECT_FALSE(isCodexRouterRestartItemID("rs_kavrino_restar"));
}

}  // namespace turn_stages_test
}  // namespace kavrino::codex
