/*
 * Checks the rejection table under a hand-driven clock, then the message extraction, the bounded
 * capture and the code search on plain strings. The table tests go through a fixture whose fake
 * current turn decides whether a record is accepted, so stale turns and elapsed time can be staged
 * without threads or sleeping.
 */
#include "codex/supervision/gateway_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"

namespace kavrino::codex::supervision {
namespace gateway_errors_test {

using namespace std::chrono_literals;

// Installs its own clock for the length of a test. TearDown takes the pointer out again before
// clock_ is destroyed, so no later test reads a dead object.
class GatewayTable : public ::testing::Test {
 protected:
  void SetUp() override { base::setClockForTesting(&clock_); }
  void TearDown() override { base::setClockForTesting(nullptr); }
  void record(const std::string& code, const std::string& conv, const std::string& sub = "",
              const std::string& turn = "t1") {
    // The callback reads current_ at the moment of the call, so a test moves the proxy to another
    // turn just by assigning it.
    table_.record(code, "msg " + code, turn, conv, sub, [this] { return current_; });
  }
  base::ManualClock clock_;
  codexGatewayTerminalTable table_;
  std::string current_ = "t1";
};

TEST_F(GatewayTable, KeepsTheFirstTimeOfOneCodeAndReplacesOnAnother) {
  const auto began = clock_.steadyNow();
  record("credits_exhausted", "c1");
  const auto first = clock_.steadyNow();
  clock_.advance(5s);
  record("credits_exhausted", "c1");
  // The second record came 5 seconds later, yet the time is still that of the first because the
  // code is the same.
  EXPECT_EQ(table_.lookup(began, "t1", "c1")->at, first);
  clock_.advance(5s);
  record("unsupported_model", "c1");
  // The padded turn id shows that lookup trims what it is asked for.
  auto r = table_.lookup(began, " t1 ", "c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "unsupported_model");
  EXPECT_EQ(r->at, clock_.steadyNow());
  // Recorded before the asked start: an earlier turn with the same billing id.
  EXPECT_FALSE(table_.lookup(clock_.steadyNow() + 1s, "t1", "c1"));
  EXPECT_FALSE(table_.lookup(began, "t2", "c1"));
}

TEST_F(GatewayTable, StaleTurnsAreDroppedAndClearsNeedTheirOwnTurn) {
  current_ = "t2";
  record("x", "c1");  // the proxy has moved on
  // An empty since is the clock's epoch, so the time filter drops nothing here and only turn and
  // conversation decide.
  EXPECT_FALSE(table_.lookup({}, "t1", "c1"));
  current_ = "t1";
  record("x", "c1");
  table_.clear("t0", "c1", "");  // another turn's success
  table_.clear("t1", "c2", "");  // another conversation's success
  EXPECT_TRUE(table_.lookup({}, "t1", "c1"));
  table_.clear("t1", "c1", "");
  EXPECT_FALSE(table_.lookup({}, "t1", "c1"));
}

TEST_F(GatewayTable, SubAgentRejectionsBelongToTheirOwnConversation) {
  record("x", "child-conv", "collab");
  EXPECT_FALSE(table_.lookup({}, "t1", "parent-conv"));
  // A blank conversation matches main records but not a sub-agent's.
  EXPECT_FALSE(table_.lookup({}, "t1", ""));
  EXPECT_TRUE(table_.lookup({}, "t1", "child-conv"));
  // This record has a different key, so it sits beside the child's record instead of replacing it.
  record("y", "");  // no conversation: concerns every conversation
  EXPECT_EQ(table_.lookup({}, "t1", "parent-conv")->code, "y");
}

TEST(GatewayErrors, RejectionMessageAndUserError) {
  struct Case {
    // The first body mixes CRLF lines, an event of another type and a data line that is not JSON
    // before the failed event, whose message comes back trimmed. The next two show a blank
    // "message" giving way to "error", and a nested "error" object giving nothing.
    std::string body, want;
  } cases[] = {
      {"event: response.created\r\ndata: {\"type\":\"response.created\"}\r\n\r\n"
       "data: not json\n"
       "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"  Out of credits \"}}}\n",
       "Out of credits"},
      {"{\"message\":\" \",\"error\":\"bad model\"}", "bad model"},
      {"{\"error\":{\"message\":\"nested\"}}", ""},
      {"<html>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codexGatewayRejectionMessage(c.body), c.want) << c.body;

  codexGatewayTerminalError e;
  e.code = "credits_exhausted";
  EXPECT_EQ(e.userError().text(), "Kavrino AI could not run this request (credits_exhausted). Please try again.");
  e.message = " Top up ";
  EXPECT_EQ(e.userError().text(), "Top up");
}

TEST(GatewayErrors, OnlyTheFirst16KiBAreSearched) {
  std::string failed = "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"late\"}}}\n";
  codexBoundedCapture capture{"", 16 * 1024};
  // Each filler is 2 + 10240 + 1 = 10243 bytes. The first fits whole, the second is cut to 16384 -
  // 10243 = 6141 bytes, and nothing of the failed event is kept.
  const std::string filler = ": " + std::string(10 * 1024, 'p') + "\n";
  EXPECT_EQ(capture.Write(filler), filler.size());
  EXPECT_EQ(capture.Write(filler), filler.size());  // reported whole, kept in part
  EXPECT_EQ(capture.Write(failed), failed.size());
  EXPECT_EQ(capture.buf.size(), 16u * 1024);
  EXPECT_EQ(codexGatewayRejectionMessage(capture.buf), "");
  // The same event is found in uncut text, which proves that the miss above comes from the limit
  // and not from the filler.
  EXPECT_EQ(codexGatewayRejectionMessage(filler + failed), "late");
}

TEST(GatewayErrors, TerminalCodesInAnyCase) {
  EXPECT_TRUE(isKavrinoGatewayTerminalErrorText("gateway said UNSUPPORTED_MODEL for x"));
  EXPECT_TRUE(isKavrinoGatewayTerminalErrorText("Unsupported_Service_Tier"));
  EXPECT_TRUE(isKavrinoGatewayTerminalErrorText("kavrino_harness_missing"));
  EXPECT_FALSE(isKavrinoGatewayTerminalErrorText("rate limited"));
}

}  // namespace gateway_errors_test
}  // namespace kavrino::codex::supervision
