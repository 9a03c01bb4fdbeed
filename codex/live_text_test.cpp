/*
 * Checks the safe-length scan against a table, the pieces and discard messages that runs of deltas
 * produce, and the helpers for frame prefixes and event attribution. A recorder takes the place of
 * the queue and the send function, so a test feeds deltas and then compares what was collected
 * with what a reader should have seen. The long-answer test ties the two halves together by
 * running the scan beside the stream.
 */
#include "codex/live_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavrino::codex {
namespace live_text_test {

// The callbacks capture this, so a recorder must stay where it is and outlive the live text it
// made.
struct Recorder {
  std::vector<codexAgentTextDeltaPayload> pieces;
  std::vector<desktopwire::StreamMessage> sent;
  codexLiveText make(bool enabled = true) {
    return codexLiveText(
        enabled, "f9:", [this](codexAgentTextDeltaPayload p) { pieces.push_back(std::move(p)); },
        [this](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); });
  }
  std::string shown() const {
    std::string out;
    for (const auto& p : pieces) out += p.delta;
    return out;
  }
};

// The counts are bytes, not characters: the last case wants 6 for "café" and its line feed, which
// are five characters.
TEST(CodexLiveTextSafeLength, Table) {
  const struct {
    const char* text;
    int64_t sent;
    int64_t want;
  } cases[] = {
      {"hello", 0, 5},
      {"hello\nKAVRINO_PL", 0, 6},            // a marker's beginning is held
      {"hello\n  KAVRINO_PLAN_MODE_EXIT", 0, 6},  // a whole marker on the last line too
      {"hello\nKAVRINO_PLAN_MODE_EXIT\n", 6, -1},  // a complete directive line freezes
      {"hello\nKAVRINO_PLAN_MODE_EXIT\n", 0, -1},
      {"ab KAVRINO_PLAN_MODE_EXIT\n", 0, 26},   // mid-line marker: nothing held
      {"KAVRINO rules", 0, 13},                // departed from every marker
      {"KAVRINO", 0, 0},
      {"text\n   ", 0, 5},                       // a line of blanks waits
      {"text\n", 0, 5},                          // and so does the empty last line
      {"te\nKAVRINO_ASK_USER_QUESTION x\n", 3, -1},
      {"KAVRINO_PLAN_MODE_ENTER\n", 4, 4},       // the directive began before the sent count
      {"caf\xC3\xA9\nKAV", 0, 6},                 // cut stays after the whole character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexLiveTextSafeLength(c.text, c.sent), c.want) << c.text << " sent=" << c.sent;
  }
}

TEST(CodexLiveText, PiecesCarryCodePointOffsets) {
  Recorder r;
  auto lt = r.make();
  lt.observe("item", "abc");
  lt.observe("item", "de\nfgh");
  lt.observe("item", "jk");
  ASSERT_EQ(r.pieces.size(), 3u);
  EXPECT_EQ(r.pieces[0].offset, 0);
  EXPECT_EQ(r.pieces[1].offset, 3);
  // "abc" gives 3 and "de\nfgh" adds 6, its line feed included.
  EXPECT_EQ(r.pieces[2].offset, 9);
  EXPECT_EQ(r.pieces[2].streamID, "f9:item");
  EXPECT_EQ(r.shown(), "abcde\nfghjk");

  Recorder u;
  auto wide = u.make();
  wide.observe("i", "\xC3\xA9");
  wide.observe("i", "x");
  ASSERT_EQ(u.pieces.size(), 2u);
  // The first piece is two bytes but one code point, so the next offset is 1.
  EXPECT_EQ(u.pieces[1].offset, 1);
}

TEST(CodexLiveText, DirectiveLineIsHeldThenFreezesTheStream) {
  Recorder r;
  auto lt = r.make();
  lt.observe("m", "Here is the plan.\nKAVRINO_PLAN");
  EXPECT_EQ(r.shown(), "Here is the plan.\n");
  // The marker is whole now, but its line is still open and merely held. The line feed in the next
  // delta completes it and freezes the stream, so the text after it stays hidden as well.
  lt.observe("m", "_MODE_EXIT {\"plan\":1}");
  lt.observe("m", "\nmore text after it");
  EXPECT_EQ(r.shown(), "Here is the plan.\n");
  EXPECT_EQ(lt.streamIDFor("m"), "f9:m");  // frozen, still open
  lt.finalized("m");
  EXPECT_EQ(lt.streamIDFor("m"), "");
  // The stream was finalized, so no discard goes out although text had been shown.
  lt.discard("m");
  EXPECT_TRUE(r.sent.empty());
}

TEST(CodexLiveText, BlankLineWaitsForItsNextCharacter) {
  Recorder r;
  auto lt = r.make();
  // The blanks could be the indentation of a marker line, so they wait.
  lt.observe("m", "one\n  ");
  EXPECT_EQ(r.shown(), "one\n");
  // The first letter rules out every marker, and the held blanks go out together with it.
  lt.observe("m", "two");
  EXPECT_EQ(r.shown(), "one\n  two");
}

TEST(CodexLiveText, DiscardSendsOnlyForStreamsThatShowedText) {
  Recorder r;
  auto lt = r.make();
  // All markers begin this way, so nothing is sent and the discard has nothing to withdraw.
  lt.observe("held", "KAVRINO_");
  lt.discard("held");
  EXPECT_TRUE(r.sent.empty());
  lt.observe("a", "x");
  lt.observe("b", "y");
  lt.discard("a");
  lt.discard("a");
  // Only "b" is still open here; "held" and "a" are already finished and are passed over.
  lt.discardOpen();
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].Type, "agent_text_discard");
  EXPECT_EQ(base::parseJson(r.sent[0].Content)->at("stream_id"), "f9:a");
  EXPECT_EQ(base::parseJson(r.sent[1].Content)->at("stream_id"), "f9:b");
  lt.observe("a", "more");  // a finished stream never sends again
  EXPECT_EQ(r.shown(), "xy");
}

TEST(CodexLiveText, OffIsSilent) {
  Recorder r;
  auto lt = r.make(false);
  lt.observe("m", "hello");
  lt.discardOpen();
  EXPECT_EQ(lt.streamIDFor("m"), "");
  EXPECT_TRUE(r.pieces.empty() && r.sent.empty());
  // A null queue switches the live text off even with enabled true, so observe returns before it
  // creates a stream.
  codexLiveText noQueue(true, "f1:", nullptr, [](desktopwire::StreamMessage) {});
  noQueue.observe("m", "hello");
  EXPECT_EQ(noQueue.streamIDFor("m"), "");
}

TEST(CodexLiveText, LongAnswerMatchesTheWholeTextScan) {
  // The incremental scan gives what a scan of the whole text gives, delta by delta.
  const std::string answer =
      "Intro line\n  KAVRINO_PLAN_MODE_ENTE\u00e9r not a marker\nKAVRINO x\n\n   \ntext \u20ac\u20ac end\nKAVRINO_ASK";
  Recorder r;
  auto lt = r.make();
  std::string seen;
  int64_t sent = 0;
  // Steps of three bytes deliver markers and indentation in fragments, which makes the scan hold
  // and release repeatedly.
  for (size_t i = 0; i < answer.size(); i += 3) {
    std::string piece = answer.substr(i, 3);
    seen += piece;
    lt.observe("m", piece);
    // This call searches for the line start itself, while observe relies on the one it stored.
    // Equal results show that the stored one is kept right.
    int64_t want = codexLiveTextSafeLength(seen, sent);
    if (want > sent) sent = want;
    EXPECT_EQ(r.shown(), seen.substr(0, sent)) << i;
  }
}

TEST(CodexLiveText, FramePrefixesAndThreadTests) {
  std::string a = nextCodexLiveTextFramePrefix(), b = nextCodexLiveTextFramePrefix();
  EXPECT_EQ(a.front(), 'f');
  EXPECT_EQ(a.back(), ':');
  EXPECT_NE(a, b);

  // With no event thread the turn identifiers decide, compared after trimming.
  EXPECT_TRUE(codexIsParentThreadEvent("", "t1", "turn", " turn "));
  EXPECT_FALSE(codexIsParentThreadEvent("t2", "t1", "turn", "turn"));
  EXPECT_TRUE(codexIsParentThreadEvent(" t1", "t1", "", ""));
  // Two empty turn identifiers are equal but prove nothing, so the event is refused.
  EXPECT_FALSE(codexIsParentThreadEvent("", "t1", "", ""));
  EXPECT_TRUE(codexEventUnattributed(" ", base::Json::object()));
  EXPECT_FALSE(codexEventUnattributed("", base::Json{{"turnId", "x"}}));
}

}  // namespace live_text_test
}  // namespace kavrino::codex
