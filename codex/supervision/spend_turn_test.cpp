/*
 * Checks the item classification, the exact wording of each output, and the step's path from
 * firing through steer to stop. The SpendStep fixture swaps the global steer sender and analytics
 * poster for recorders and restores them afterwards. Its tests call the step repeatedly on one
 * checkpoint, adding requests in between. Since the steer runs on a detached task, they wait for
 * the send and then for the checkpoint's own bookkeeping before going on.
 */
#include "codex/supervision/spend_turn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "codex/supervision/site_api.h"

namespace kavrino::codex::supervision {
namespace spend_turn_test {

using namespace std::chrono_literals;
using base::Json;

// Judges each item twice, as completed and as merely started. The two verdicts part on failed
// items: an insert_asset call with isError, or a fileChange with status "failed", is no change but
// is still a mutation.
TEST(SpendTurn, WhichItemsAreChanges) {
  struct Case {
    const char* item;
    bool change;
    bool mutation;  // judged as started
  } cases[] = {
      {R"({"type":"mcpToolCall","tool":"kavrino_sourcecontrol_commitscript","status":"completed"})", true, true},
      {R"({"type":"mcp_tool_call","tool":"mcp__kavrino__kavrino_sourcecontrol_commitscript"})", true, true},
      {R"({"type":"mcpToolCall","toolName":" Insert_Asset ","server":"other"})", true, true},
      {R"({"type":"mcpToolCall","action":{"tool":"kavrino_blender_run_python"}})", true, true},
      {R"({"type":"mcpToolCall","tool":"insert_asset","isError":true})", false, true},
      {R"({"type":"mcpToolCall","tool":"kavrino_search"})", false, false},
      {R"({"type":"fileChange","status":"completed"})", true, true},
      {R"({"type":"fileChange","status":"failed"})", false, true},
      {R"({"kind":"script_change"})", true, true},
      {R"({"type":"commandExecution","command":"ls"})", false, false},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    Json item = Json::parse(c.item);
    EXPECT_EQ(codexSpendCheckpointItemIsChange(item), c.change) << c.item;
    EXPECT_EQ(codexSpendCheckpointItemIsMutationTool(item), c.mutation) << c.item;
  }
  EXPECT_TRUE(codexItemIsContextCompaction(Json::parse(R"({"type":"contextCompaction"})")));
  EXPECT_FALSE(codexItemIsContextCompaction(Json::parse(R"({"type":"reasoning"})")));
}

// Covers both number formats, both time phrases and the fallback to requests when the credits are
// unknown.
TEST(SpendTurn, SteerTexts) {
  struct Case {
    double credits;
    bool known;
    int64_t requests;
    bool beforeFirst;
    std::string measure;
  } cases[] = {
      {12.34, true, 60, true, "You've used about 12 credits so far this turn"},
      {9.5, true, 40, false, "You've used about 9.5 credits since your last change"},
      {0, false, 40, false, "You've made 40 model requests since your last change"},
  };
  for (const auto& c : cases) {
    codexSpendCheckpointSnapshot s;
    s.firedCredits = c.credits;
    s.firedCreditsKnown = c.known;
    s.firedRequests = c.requests;
    s.firedBeforeFirstChange = c.beforeFirst;
    EXPECT_EQ(codexSpendCheckpointSteerText(s),
              "[Kavrino system note, not from the user] " + c.measure +
                  " without changing anything. Stop investigating, call no more tools, and in 3–6 bullets tell the "
                  "user what you found, what you tried, the likely cause and the next step. Then end your turn.");
  }
}

// The fired values differ from the running ones, for example 61 fired requests against 0 since the
// change, so a builder that reads the wrong set fails the comparison.
TEST(SpendTurn, MessageEventAndLogLine) {
  codexSpendCheckpoint cp("chat", "key", "chat:1", "m", "normal", "enforce");
  codexSpendCheckpointSnapshot s;
  s.mode = "enforce";
  s.firedCredits = 12.3456;
  s.firedCreditsKnown = true;
  s.firedRequests = 61;
  s.firedBeforeFirstChange = true;
  s.credits = 1.2346;
  s.creditsKnown = true;
  s.creditSource = "stream";
  s.stopped = true;
  s.elapsed = 1500ms;
  auto m = codexSpendCheckpointStreamMessage("stopped", s);
  EXPECT_EQ(m.Type, "spend_checkpoint");
  // Comparing the whole string pins the key order and the rounding of 12.3456 to 12.346 along with
  // the values.
  EXPECT_EQ(m.Content,
            R"({"phase":"stopped","credits":12.346,"credits_known":true,"requests":61,"before_first_change":true})");
  Json e = codexSpendCheckpointAnalyticsPayload(cp, "stopped", s);
  EXPECT_EQ(e["event_id"], "chat:1:spend_checkpoint:stopped");
  EXPECT_EQ(e["source_mode"], "enforce");
  EXPECT_EQ(e["duration_ms"], 1500);
  EXPECT_EQ(e["spend"]["stopped"], 1);
  // The JSON library treats 1.0 and 1 as equal, so the integer type needs a check of its own.
  EXPECT_TRUE(e["spend"]["stopped"].is_number_integer());
  EXPECT_EQ(e["spend"]["credits_known"], 1);
  EXPECT_EQ(e["spend"]["changed_after_fire"], 0);
  EXPECT_EQ(e["spend"]["credits_since_change"], 1.235);
  // Log line flags print as true and false, unlike the 0 and 1 of the event, and its requests
  // field is the running count of 0 rather than the fired 61.
  EXPECT_EQ(codexSpendCheckpointLogLine(cp, "fired", s),
            "[CODEX][SPEND-CHECKPOINT] fired mode=enforce turn=\"chat:1\" credits=1.235 known=true source=stream "
            "requests=0 before_first_change=true turn_requests=0 all_requests=0 changes=0 after_fire=0 "
            "changed_after_fire=false lookup_calls=0 lookup_failures=0 base_absorbed=false");
}

// The step as the turn loop runs it, with the steer sends and analytics events recorded.
class SpendStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both hooks are process-wide globals, so they are saved before being replaced to keep other
    // tests unaffected.
    savedSteer_ = codexSpendSteerSender;
    savedPoster_ = codexAnalyticsEventPoster;
    codexSpendSteerSender = [this](const codexSupervisedEnginePtr&, const std::string& thread, const std::string& turn,
                                   const std::string& text) {
      // This runs on the detached steer task, so what it records is guarded by the mutex.
      std::lock_guard lock(mu_);
      // The first 40 characters are exactly the bracketed system note, which is enough to
      // recognize the text.
      steers_.push_back(thread + "/" + turn + ": " + text.substr(0, 40));
      // Fires while the send is still in progress, before deliverSteer has returned; tests
      // therefore also poll pausedTurn.
      steered_.fire();
      return base::Status{};
    };
    codexAnalyticsEventPoster = [this](const std::string& key, const Json& event) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(key, "key");
      reasons_.push_back(event["reason"].get<std::string>());
    };
  }
  void TearDown() override {
    // The recorders capture this fixture, so they must not stay installed once it is gone.
    codexSpendSteerSender = savedSteer_;
    codexAnalyticsEventPoster = savedPoster_;
  }
  // Builds a checkpoint that is ready to fire: with 20 credits, 60 requests and no change noted,
  // the first step fires in enforce mode and would fire in shadow mode.
  std::shared_ptr<codexSpendCheckpoint> checkpoint(const std::string& mode) {
    auto cp = std::make_shared<codexSpendCheckpoint>("chat", "key", "chat:1", "m", "p", mode);
    cp->modeFn = [mode] { return mode; };
    cp->noteCredits(20);
    for (int i = 0; i < 60; ++i) cp->noteRequest("");
    return cp;
  }
  // Builds a fresh step for each call, as the text count is copied from texts_ at that moment.
  // textsAtFire_ is shared by pointer, so the count stored at the firing reaches the later steps.
  // The engine stays null because the replaced sender ignores it.
  codexSpendStep step(const std::shared_ptr<codexSpendCheckpoint>& cp) {
    codexSpendStep st;
    st.checkpoint = cp;
    st.emit = [this](desktopwire::StreamMessage m) { phases_.push_back(Json::parse(m.Content)["phase"].get<std::string>()); };
    st.thread = "th";
    st.turn = "tu";
    st.assistantTexts = texts_;
    st.textsAtFire = &textsAtFire_;
    st.showText = [this](const std::string& t) { shown_.push_back(t); };
    st.interrupt = [this] { ++interrupts_; };
    return st;
  }

  std::mutex mu_;
  std::vector<std::string> steers_, reasons_, phases_, shown_;
  base::OneShotEvent steered_;
  int texts_ = 0, textsAtFire_ = 0, interrupts_ = 0;
  decltype(codexSpendSteerSender) savedSteer_;
  decltype(codexAnalyticsEventPoster) savedPoster_;
};

// Needs three steps: the first fires and starts the steer, the second announces its delivery, and
// the third stops after seven more requests.
TEST_F(SpendStep, EnforceSteersReportsAndStops) {
  auto cp = checkpoint("enforce");
  EXPECT_FALSE(runCodexSpendCheckpointStep(step(cp)));
  ASSERT_TRUE(steered_.waitFor(10s));
  while (!cp->pausedTurn()) std::this_thread::sleep_for(1ms);  // the steer's bookkeeping follows the send
  EXPECT_FALSE(runCodexSpendCheckpointStep(step(cp)));
  for (int i = 0; i < 7; ++i) cp->noteRequest("");
  EXPECT_TRUE(runCodexSpendCheckpointStep(step(cp)));
  std::lock_guard lock(mu_);
  EXPECT_EQ(steers_, std::vector<std::string>{"th/tu: [Kavrino system note, not from the user]"});
  EXPECT_EQ(reasons_, (std::vector<std::string>{"fired", "stopped"}));
  EXPECT_EQ(phases_, (std::vector<std::string>{"steered", "stopped"}));
  EXPECT_EQ(interrupts_, 1);
  // No assistant text was added after the firing, so 0 <= 0 holds and the stop text is shown.
  EXPECT_EQ(shown_, std::vector<std::string>{std::string(kCodexSpendCheckpointStopText)});
  // Released: a user steer is refused at once instead of hanging.
  EXPECT_FALSE(cp->admitSteer([] { return base::Status{}; }));
}

// Leaves out the middle step, so one call both picks up the delivered steer and stops the turn.
TEST_F(SpendStep, AnAnswerAfterTheSteerEndsQuietly) {
  auto cp = checkpoint("enforce");
  EXPECT_FALSE(runCodexSpendCheckpointStep(step(cp)));
  ASSERT_TRUE(steered_.waitFor(10s));
  while (!cp->pausedTurn()) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 7; ++i) cp->noteRequest("");
  // One text now against none at the firing counts as the model's answer, which suppresses the
  // stop text.
  texts_ = 1;
  EXPECT_TRUE(runCodexSpendCheckpointStep(step(cp)));
  EXPECT_TRUE(shown_.empty());
}

// The 20 further requests would be more than enough to stop an enforced turn. Here they add no
// second report, no steer and no message.
TEST_F(SpendStep, ShadowOnlyReportsWouldFire) {
  auto cp = checkpoint("shadow");
  EXPECT_FALSE(runCodexSpendCheckpointStep(step(cp)));
  for (int i = 0; i < 20; ++i) cp->noteRequest("");
  EXPECT_FALSE(runCodexSpendCheckpointStep(step(cp)));
  std::lock_guard lock(mu_);
  EXPECT_EQ(reasons_, std::vector<std::string>{"would_fire"});
  EXPECT_TRUE(steers_.empty());
  EXPECT_TRUE(phases_.empty());
  EXPECT_EQ(cp->finish()->first, "outcome");
}

}  // namespace spend_turn_test
}  // namespace kavrino::codex::supervision
