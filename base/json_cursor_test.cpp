#include "base/json_cursor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavrino::base {
namespace json_cursor_test {

using namespace std::string_view_literals;

// The whole text read into a tree through a cursor, or the cursor's error.
Result<Json> readWhole(std::string_view text, size_t budgetBytes = std::numeric_limits<size_t>::max()) {
  JsonCursor c(text);
  BuildBudget budget(budgetBytes);
  Json out;
  if (!c.readJson(out, budget) || !c.finish()) return fail(c.error());
  return out;
}

bool skipsWhole(std::string_view text) {
  JsonCursor c(text);
  return c.skipValue() && c.finish();
}

std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A cursor reads what parseJson reads, and refuses what it refuses: the same values for
// every shape (repeated names, escapes and halves of surrogate pairs, invalid UTF-8, numbers
// at and past the integer ranges) and an error for every text it rejects, whether the
// cursor builds the value or only skips it.
TEST(JsonCursor, ReadsAndRefusesWhatParseJsonDoes) {
  const std::string cases[] = {
      R"({"b":1,"a":[true,false,null,-1,18446744073709551615,1.5e3,"s"],"c":{"d":{}}})",
      R"({"k":1,"j":2,"k":[3]})",
      R"( [[],[[]],{},"",{"":""}] )",
      R"("line\nbreak \u00e9 \ud83d\ude00 \/ \\ \" \b\f\r\t \u0000")",
      R"(["\ud800", "\udc00x", "\ud800\ud800\udc00", "\ud800\u0041"])",
      "[\"bad \xff byte\", \"cut \xe2\x82\", \"ok \xc3\xa9\"]",
      R"([0, -0, 9223372036854775807, -9223372036854775808, 9223372036854775808, 18446744073709551616, -9223372036854775809])",
      R"([1e-400, 0.1, 2.5E+3, 1E-2, 1e308])",
      deep(1000),
      // Refused:
      deep(1001),
      "",
      "   ",
      "{",
      R"({"a":1,})",
      R"([1,])",
      R"([1 2])",
      R"({"a" 1})",
      R"({1:2})",
      R"({"a":1}x)",
      R"(["unterminated)",
      "[\"tab\tinside\"]",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\ud800\u12"])",
      R"([01])",
      R"([1.])",
      R"([1e])",
      R"([-])",
      R"([+1])",
      R"([tru])",
      R"([nul])",
      "[\xff]",
      R"([1e400])",
      R"({"skipped":-1e309})",
      "[" + std::string(400, '9') + "]",
      R"({"a":[1}])",
      R"([{"a":1]])",
  };
  for (const auto& text : cases) {
    auto want = parseJson(text);
    auto got = readWhole(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text << ": " << (got ? "" : got.error().text());
    EXPECT_EQ(skipsWhole(text), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(dumpJson(*got), dumpJson(*want)) << text;
      EXPECT_EQ(got->type(), want->type()) << text;
    }
  }
  EXPECT_NE(readWhole(deep(1001)).error().text().find("exceeded max depth"), std::string::npos);
}

TEST(JsonCursor, WalksMembersAndElementsAndSkipsTheRest) {
  JsonCursor c(R"( {"keep":"v\u00e9","skip":{"deep":[1,{"x":null}]},"list":[1,"two",[3]],"n":-12,"b":false} )");
  ASSERT_TRUE(c.beginObject());
  std::string name;
  std::string keep;
  std::vector<std::string> seen;
  int64_t n = 0;
  bool b = true;
  size_t listLength = 0;
  while (c.nextMember(name)) {
    seen.push_back(name);
    if (name == "keep") {
      ASSERT_TRUE(c.readString(keep));
    } else if (name == "list") {
      listLength = c.arrayLength();
      ASSERT_TRUE(c.skipValue());
    } else if (name == "n") {
      std::string_view token;
      ASSERT_TRUE(c.readNumber(token));
      n = JsonCursor::int64Of(token).value_or(0);
    } else if (name == "b") {
      ASSERT_TRUE(c.readBool(b));
    } else {
      ASSERT_TRUE(c.skipValue());
    }
  }
  ASSERT_FALSE(c.failed()) << c.error().text();
  EXPECT_TRUE(c.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "skip", "list", "n", "b"}));
  EXPECT_EQ(keep, "v\xC3\xA9");
  EXPECT_EQ(listLength, 3u);
  EXPECT_EQ(n, -12);
  EXPECT_FALSE(b);

  // A read of the wrong kind fails the cursor, and every call after it fails too.
  JsonCursor wrong(R"({"a":1,"b":"x"})");
  ASSERT_TRUE(wrong.beginObject());
  ASSERT_TRUE(wrong.nextMember(name));
  std::string s;
  EXPECT_FALSE(wrong.readString(s));
  EXPECT_FALSE(wrong.nextMember(name));
  EXPECT_TRUE(wrong.failed());
}

TEST(JsonCursor, NumberValues) {
  struct Case {
    std::string_view token;
    std::optional<int64_t> asInt;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonCursor::int64Of(c.token), c.asInt) << c.token;
  EXPECT_TRUE(JsonCursor::numberOf("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(JsonCursor::numberOf("-1").is_number_integer());
  EXPECT_TRUE(JsonCursor::numberOf("18446744073709551616").is_number_float());
  EXPECT_EQ(JsonCursor::doubleOf("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(JsonCursor::doubleOf("2.5"), 2.5);
}

TEST(JsonCursor, StringPrefixKeepsOnlyItsStartButCountsTheWhole) {
  JsonCursor c(R"("abc\u00e9def")");
  std::string out;
  size_t size = 0;
  ASSERT_TRUE(c.readStringPrefix(out, 4, size));
  EXPECT_EQ(out, "abc\xC3");
  EXPECT_EQ(size, 8u);
  EXPECT_TRUE(c.finish());
}

// A member's name is read like a string: in part, or charged to a budget before it is
// allocated, and whatever its length the colon and the value after it are still read.
TEST(JsonCursor, MemberNamesInPartOrWithinABudget) {
  const std::string name(1 << 20, 'n');
  const std::string text = R"({"a":1,")" + name + R"(":2,"\u00e9t\u00e9":3})";
  JsonCursor c(text);
  ASSERT_TRUE(c.beginObject());
  std::string got;
  size_t size = 0;
  std::vector<std::pair<std::string, size_t>> seen;
  while (c.nextMemberPrefix(got, 3, size)) {
    seen.emplace_back(got, size);
    ASSERT_TRUE(c.skipValue());
  }
  EXPECT_TRUE(c.finish());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"nnn", 1u << 20}, {"\xC3\xA9t", 5}}));

  BuildBudget small(1 << 19);
  JsonCursor refused(text);
  refused.beginObject();
  EXPECT_TRUE(refused.nextMember(got, &small));
  EXPECT_TRUE(refused.skipValue());
  EXPECT_FALSE(refused.nextMember(got, &small));
  EXPECT_EQ(refused.error().kind(), "too_large");
  EXPECT_EQ(got, "a");

  // A tree's names are charged as they are read: the long name alone passes the budget.
  Json out;
  BuildBudget tree(1 << 19);
  JsonCursor whole(text);
  EXPECT_FALSE(whole.readJson(out, tree));
  EXPECT_EQ(whole.error().kind(), "too_large");
  EXPECT_TRUE(readWhole(text, 4 << 20));
}

// A text from outside reads as parseJson reads it, unless its value would hold more than
// twice its size (16 MiB at least): a dense text is refused, the same size in one string
// is read.
TEST(JsonCursor, ParseJsonWithinBoundsTheValueByTheText) {
  const std::string text = R"({"b":[1,2.5,"\ud800x",null],"a":{"b":true},"a":false})";
  EXPECT_EQ(parseJsonWithin(text).value(), parseJson(text).value());
  EXPECT_FALSE(parseJsonWithin("{} x"));
  EXPECT_FALSE(parseJsonWithin(std::string("{}\0", 3)));
  std::string dense = "[0";
  while (dense.size() < (4u << 20)) dense += ",0";
  dense += "]";
  auto refused = parseJsonWithin(dense);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "too_large");
  EXPECT_TRUE(parseJsonWithin("[\"" + std::string(dense.size(), 's') + "\"]"));
}

// What a read builds is charged as it is built, so a dense text is refused before its
// tree grows past the budget, and a text that fits is read whole.
TEST(JsonCursor, BudgetBoundsWhatIsBuilt) {
  std::string zeros = "[0";
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  zeros += "]";
  auto dense = readWhole(zeros, 1 << 20);
  ASSERT_FALSE(dense);
  EXPECT_EQ(dense.error().kind(), "too_large");
  EXPECT_TRUE(readWhole(zeros, 16 << 20));

  std::string objects = "{";
  for (int i = 0; i < 20000; ++i) objects += fmt::format("{}\"k{}\":{{}}", i ? "," : "", i);
  objects += "}";
  EXPECT_EQ(readWhole(objects, 1 << 20).error().kind(), "too_large");

  // A long string is charged its length before it is allocated.
  const std::string text = "\"" + std::string(1 << 20, 'x') + "\"";
  BuildBudget small(1 << 19);
  JsonCursor c(text);
  std::string out;
  EXPECT_FALSE(c.readString(out, &small));
  EXPECT_EQ(c.error().kind(), "too_large");
  EXPECT_TRUE(out.empty());
  BuildBudget enough(2 << 20);
  JsonCursor again(text);
  EXPECT_TRUE(again.readString(out, &enough));
  EXPECT_EQ(out.size(), 1u << 20);
  // An invalid byte becomes three: the charge covers what it decodes to.
  const std::string invalid = "\"" + std::string(1000, '\xff') + "\"";
  BuildBudget tight(2000);
  JsonCursor bad(invalid);
  EXPECT_FALSE(bad.readString(out, &tight));
  EXPECT_EQ(bad.error().kind(), "too_large");
}

}  // namespace json_cursor_test
}  // namespace kavrino::base
