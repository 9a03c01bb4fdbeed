#include "base/json_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kavrino::base {
namespace json_spans_test {

constexpr JsonSpanRules kTrust{.trusting = true};

std::string spanText(std::string_view s, JsonSpan span) { return std::string(s.substr(span.begin, span.end - span.begin)); }

// On valid JSON both rule sets find the same value, blanks before it passed over.
TEST(JsonSpans, BothRulesFindTheSameValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  {\"a\": [1, {\"b\": \"x\\\"]}\"}]} , 2", "{\"a\": [1, {\"b\": \"x\\\"]}\"}]}"},
      {"[[], {}, \"\\\\\"]]", "[[], {}, \"\\\\\"]"},
      {"\"\\u00e9\\\\\"tail", "\"\\u00e9\\\\\""},
      {"-12.5e+3,", "-12.5e+3"},
      {"\ttrue]", "true"},
      {"null}", "null"},
  };
  for (const auto& [text, want] : cases) {
    for (JsonSpanRules rules : {JsonSpanRules{}, kTrust}) {
      auto span = scanJsonValue(text, 0, rules);
      ASSERT_TRUE(span) << text << " trusting=" << rules.trusting << ": " << span.error().text();
      EXPECT_EQ(spanText(text, *span), want) << text << " trusting=" << rules.trusting;
    }
  }
}

// The trusting rules pass what the splicer never answers for; the validating rules refuse
// it. Neither rule set takes a text that ends inside a value.
TEST(JsonSpans, TrustingRulesCheckOnlyWhereValuesEnd) {
  struct Case {
    std::string text;
    std::string trusted;  // "" when the trusting rules refuse it too
  };
  const std::vector<Case> cases = {
      {"[1 2 ]", "[1 2 ]"},
      {"{\"a\" 1]", "{\"a\" 1]"},
      {"\"bad \\q escape\"", "\"bad \\q escape\""},
      {"\"raw\ncontrol\"", "\"raw\ncontrol\""},
      {"tru,", "tru"},
      {"[\"open", ""},
      {"{\"a\":[1}", ""},
      {"\"ends in \\\"", ""},
      {",", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(scanJsonValue(c.text, 0)) << c.text;
    auto span = scanJsonValue(c.text, 0, kTrust);
    if (c.trusted.empty()) {
      EXPECT_FALSE(span) << c.text;
    } else {
      ASSERT_TRUE(span) << c.text;
      EXPECT_EQ(spanText(c.text, *span), c.trusted);
    }
  }
}

TEST(JsonSpans, DepthLimitCountsOpenContainers) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonSpanRules three{.maxDepth = 3};
  EXPECT_TRUE(scanJsonValue(nested(3), 0, three));
  EXPECT_FALSE(scanJsonValue(nested(4), 0, three));
  EXPECT_TRUE(scanJsonValue("[[1],[2],{\"a\":[3]}]", 0, three));
  EXPECT_FALSE(scanJsonValue("{}", 0, JsonSpanRules{.maxDepth = 0}));
  EXPECT_TRUE(scanJsonValue("7", 0, JsonSpanRules{.maxDepth = 0}));
  // Without a limit, nesting far past any call stack still scans.
  EXPECT_TRUE(scanJsonValue(nested(200000), 0));
}

TEST(JsonSpans, DecodeResolvesEscapesAndChoosesWhatStrayBytesBecome) {
  struct Case {
    std::string quoted;
    std::string kept;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {R"("a\n\t\"\\\/b")", "a\n\t\"\\/b", "a\n\t\"\\/b"},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud83dx\ude00")", "\xEF\xBF\xBDx\xEF\xBF\xBD", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A", "\xEF\xBF\xBD" "A"},
      {"\"a\xff\\nb\xC3\xA9\"", "a\xff\nb\xC3\xA9", "a\xEF\xBF\xBD\nb\xC3\xA9"},
      {"\"\xC3\"", "\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(scanJsonString(c.quoted, 0)) << c.quoted;
    EXPECT_EQ(decodeJsonString(c.quoted), c.kept) << c.quoted;
    EXPECT_EQ(decodeJsonString(c.quoted, InvalidUTF8::Replace), c.replaced) << c.quoted;
  }
  // A text that only the trusting rules took, cut inside an escape, decodes without
  // reading past its end.
  EXPECT_EQ(decodeJsonString(R"("ab\u12")"), "ab\xEF\xBF\xBD");
}

TEST(JsonSpans, MembersComeAsSpansOfTheText) {
  const std::string text = R"( { "a" : 1 , "b\"c": {"d": [2]}, "a": "x" } tail)";
  std::vector<std::pair<std::string, std::string>> seen;
  auto end = forEachJsonMember(text, 0, {}, [&](std::string_view key, std::string_view value) {
    seen.emplace_back(key, value);
    return true;
  });
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(text.substr(*end), " tail");
  const std::vector<std::pair<std::string, std::string>> want = {
      {R"("a")", "1"}, {R"("b\"c")", R"({"d": [2]})"}, {R"("a")", R"("x")"}};
  EXPECT_EQ(seen, want);

  auto stopped = forEachJsonMember(text, 0, {}, [](std::string_view, std::string_view) { return false; }, "no");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "no");

  // The object's own brace counts toward the depth limit.
  auto deep = [](std::string_view, std::string_view) { return true; };
  EXPECT_TRUE(forEachJsonMember(R"({"a":[1]})", 0, JsonSpanRules{.maxDepth = 2}, deep));
  EXPECT_FALSE(forEachJsonMember(R"({"a":[1]})", 0, JsonSpanRules{.maxDepth = 1}, deep));
  EXPECT_FALSE(forEachJsonMember("[1]", 0, {}, deep));
}

}  // namespace json_spans_test
}  // namespace kavrino::base
