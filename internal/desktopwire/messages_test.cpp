/*
 * Pins down the JSON that passes to and from the desktop application: what encode writes and
 * leaves out, what decodeInferenceRequest accepts, refuses or replaces, and the rules of
 * creditsMode and isTerminalStreamType. Several tests are tables that set a text beside its
 * expected result and print the text or its label on failure. The size cases build their messages
 * with repeated, which fills one member with items until the text reaches a given length, so that
 * different shapes can be compared at equal size.
 */
#include "internal/desktopwire/messages.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

namespace kavrino::desktopwire {
namespace messages_test {

TEST(StreamMessageEncode, OmitsEmptyAndKeepsOrder) {
  StreamMessage m;
  m.Type = "done";
  EXPECT_EQ(encode(m), R"({"type":"done"})");

  m.SessionID = "chat";
  m.MessageIndex = 4;
  // The spaces are gone from the expected text below, so content is parsed and written again as
  // compact JSON rather than copied byte for byte.
  m.Content = R"({ "message" : "hi <b>" })";
  // An optional that is set to false must still be written, while the plain flags are left out
  // when false.
  m.SessionProcessing = false;
  m.ClaudeSessionID = "abc";
  m.HasHistory = true;
  // Keys come out sorted as text, not as numbers, so 10 precedes 3 although the map holds 3 first.
  m.TurnCheckpoints = {{3, "cp3"}, {10, "cp10"}};
  EXPECT_EQ(encode(m),
            R"({"type":"done","session_id":"chat","message_index":4,"content":{"message":"hi <b>"},)"
            R"("session_processing":false,"claude_session_id":"abc","has_history":true,)"
            R"("turn_checkpoints":{"10":"cp10","3":"cp3"}})");

  StreamMessage bad;
  bad.Type = "x";
  bad.Content = "{not json";
  bad.Error = "line\nbreak \"q\"";
  EXPECT_EQ(encode(bad), R"({"type":"x","content":null,"error":"line\nbreak \"q\""})");
}

TEST(InferenceRequestDecode, ReadsFieldsAndToleratesCase) {
  // Session_ID reaches SessionID only through the match without regard to case. The null leaves
  // UseKavrinoCredits unset, so creditsMode falls through to bring_your_own_ai_subscription, whose
  // true gives false.
  auto r = decodeInferenceRequest(R"({
    "type":"steer","prompt":"p","Session_ID":"c1","message_index":7,"client_sent_at_ms":1700000000123,
    "use_kavrino_credits":null,"bring_your_own_ai_subscription":true,
    "images":[{"mime_type":"image/png","data":"AAA"}],"messages":[{"role":"user","content":"a"}],
    "turn_checkpoints":{"3":"x"},"answers":{"q":"a"},"skills":[{"slug":"s"}],"unknown":{"deep":[1]}
  })");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Type, "steer");
  EXPECT_EQ(r->SessionID, "c1");
  EXPECT_EQ(r->MessageIndex, 7);
  EXPECT_EQ(r->ClientSentAtMS, 1700000000123);
  EXPECT_FALSE(r->UseKavrinoCredits);
  EXPECT_FALSE(creditsMode(*r));
  ASSERT_EQ(r->Images.size(), 1u);
  EXPECT_EQ(r->Images[0].MimeType, "image/png");
  EXPECT_EQ(r->Messages[0].Role, "user");
  EXPECT_EQ(r->TurnCheckpoints.at(3), "x");
  EXPECT_EQ(r->Answers.at("q"), "a");
  ASSERT_TRUE(r->Skills);
  EXPECT_EQ(r->Skills->size(), 1u);
}

TEST(InferenceRequestDecode, SkillsTellAnEmptyListFromNone) {
  struct Case {
    const char* text;
    std::optional<size_t> size;
  } cases[] = {{R"({})", std::nullopt}, {R"({"skills":null})", std::nullopt}, {R"({"skills":[]})", 0u}};
  for (const auto& c : cases) {
    auto r = decodeInferenceRequest(c.text);
    ASSERT_TRUE(r) << c.text;
    // Comparing optionals keeps a missing list (nullopt) apart from an empty one (0); comparing
    // plain sizes would let one pass for the other.
    EXPECT_EQ(r->Skills ? std::optional<size_t>(r->Skills->size()) : std::nullopt, c.size) << c.text;
  }
}

TEST(InferenceRequestDecode, WrongTypesAreRefused) {
  // Besides a top level that is not an object and text that is not JSON, these reach into nested
  // values: a checkpoint key that is not a number, or one bad list element. The last value is
  // 2^64-1, which does not fit int64_t.
  for (const char* bad : {
           R"([1])", R"("s")", R"(not json)", R"({"message_index":"3"})", R"({"message_index":1.5})",
           R"({"prompt":3})", R"({"rewind":"yes"})", R"({"images":{}})", R"({"turn_checkpoints":{"x":"y"}})",
           R"({"answers":{"q":1}})", R"({"skills":[1]})", R"({"client_sent_at_ms":18446744073709551615})",
       }) {
    EXPECT_FALSE(decodeInferenceRequest(bad)) << bad;
  }
}

// An exact key replaces an earlier inexact one and the reverse holds too, so position decides, not
// spelling. Prompts nested under unused members must not reach Prompt.
TEST(InferenceRequestDecode, MembersAreTakenInTheOrderWritten) {
  struct Case {
    const char* text;
    const char* prompt;
  } cases[] = {
      {R"({"Prompt":"a","prompt":"b"})", "b"},
      {R"({"prompt":"b","PROMPT":"a"})", "a"},
      {R"({"prompt":"a","prompt":null})", "a"},
      {R"({"prompt":"a","x":{"prompt":"inner"},"y":[{"prompt":"inner"}]})", "a"},
  };
  for (const auto& c : cases) {
    auto r = decodeInferenceRequest(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->Prompt, c.prompt) << c.text;
  }
}

// A message of about `bytes` whose member opens with head and repeats item, in which "#"
// stands for the item's number.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, size_t bytes) {
  std::string out = R"({"type":"","session_id":"c","prompt":"hi",)";
  // Leaves room for the last item and the tail, which run past bytes.
  out.reserve(bytes + 256);
  out += head;
  const size_t hash = item.find('#');
  char digits[24];
  // Length is tested before an item is added, so the text ends slightly longer than bytes.
  // Numbering turns "k#" into "k0", "k1" and so on; with one repeated name a map would keep a
  // single entry and the message would not be dense.
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    if (hash == std::string_view::npos) {
      out += item;
      continue;
    }
    out += item.substr(0, hash);
    out.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
    out += item.substr(hash + 1);
  }
  return out + std::string(tail) + "}";
}

// What the fields keep is bounded, not the message: a dense member no field uses is
// skipped however long, a member the request would keep is refused as too large to read
// once what it builds would pass twice the message's size, and text-heavy messages of the
// same size are read whole. A small message is never refused for its shape.
TEST(InferenceRequestDecode, ReadsWhatFitsTheMessagesBudgetAndRefusesTheRest) {
  // 12 MiB. A {} with its comma takes 3 bytes, so the dense history holds about 4 million entries,
  // each costing a ChatMessage of two strings, far more than twice its text.
  const size_t bytes = 12u << 20;
  const char* zero = "0";
  const char* empty = "{}";
  const char* name = R"("k#":"")";
  const char* index = R"("#":"")";
  const char* line = R"({"role":"user","content":"line # of a long chat, with a few more words"})";
  struct Case {
    const char* shape;
    std::string text;
    bool read;
  } cases[] = {
      {"a dense list no field uses", repeated(R"("x":[)", zero, "]", bytes), true},
      {"a dense object no field uses", repeated(R"("x":{)", name, "}", bytes), true},
      {"a long prompt", R"({"prompt":")" + std::string(bytes, 'p') + R"("})", true},
      {"a long history", repeated(R"("messages":[)", line, "]", bytes), true},
      {"a dense history", repeated(R"("messages":[)", empty, "]", bytes), false},
      {"dense images", repeated(R"("images":[)", empty, "]", bytes), false},
      {"dense skills", repeated(R"("skills":[)", empty, "]", bytes), false},
      {"a dense kept object", repeated(R"("sourcecontrol_state":{"a":[)", zero, "]}", bytes), false},
      {"dense answers", repeated(R"("answers":{)", name, "}", bytes), false},
      {"dense checkpoints", repeated(R"("turn_checkpoints":{)", index, "}", bytes), false},
      {"a small dense history", repeated(R"("messages":[)", empty, "]", 256 << 10), true},
  };
  for (const auto& c : cases) {
    auto r = decodeInferenceRequest(c.text);
    EXPECT_EQ(r.has_value(), c.read) << c.shape << ": " << (r ? "" : r.error().text());
    // The error is read only when the decode did fail; an unwanted success has already been
    // reported by the check above.
    if (!c.read && !r) {
      EXPECT_EQ(r.error().kind(), "too_large") << c.shape;
    }
  }
}

// One request is changed step by step, so the last check shows an explicit false in
// UseKavrinoCredits overriding the true that the subscription flag gave just before.
TEST(CreditsMode, Rules) {
  InferenceRequest r;
  EXPECT_FALSE(creditsMode(r));
  r.BringYourOwnAISubscription = false;
  EXPECT_TRUE(creditsMode(r));
  r.UseKavrinoCredits = false;
  EXPECT_FALSE(creditsMode(r));
}

TEST(TerminalTypes, OnlyTheThree) {
  for (const char* t : {"done", "error", "stopped"}) EXPECT_TRUE(isTerminalStreamType(t));
  for (const char* t : {"", "agent_text", "Done", "emit"}) EXPECT_FALSE(isTerminalStreamType(t));
}

}  // namespace
}  // namespace kavrino::desktopwire
