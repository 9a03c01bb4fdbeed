#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kavrino::base {
namespace json_test {

using namespace std::string_view_literals;
using Members = std::vector<std::pair<std::string, std::string>>;

TEST(ParseJson, ValidTextKeepsMemberOrder) {
  auto r = parseJson(" \n{\"b\":1,\"a\":[true,null,\"x\"],\"c\":{\"z\":1,\"y\":2}}\t ");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(dumpJson(*r), R"({"b":1,"a":[true,null,"x"],"c":{"z":1,"y":2}})");
}

// The parser builds its values itself (moving strings out of the lexer): every shape
// must come out as the library's own parser makes it, repeated names included.
TEST(ParseJson, BuildsTheSameValueAsTheLibrary) {
  for (std::string_view text : {
           R"({"b":1,"a":[true,false,null,-1,18446744073709551615,1.5e3,"s"],"c":{"d":{}}})"sv,
           R"({"k":1,"j":2,"k":[3]})"sv,
           R"([[],[[]],{},"",{"":""}])"sv,
           R"("just a string")"sv,
           R"(  42  )"sv,
           R"({"text":"line\nbreak \u00e9 \ud83d\ude00"})"sv,
       }) {
    auto got = parseJson(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, Json::parse(text)) << text;
    EXPECT_EQ(dumpJson(*got), dumpJson(Json::parse(text))) << text;
  }
}

// A text larger than the release step parses to the same value, and its first bytes are
// still there for whoever logs them.
TEST(ParseJsonReleasing, SameValueAndTheKeptPrefixIntact) {
  std::string long1(3 << 20, 'a');
  std::string long2(5 << 20, 'b');
  long2[12345] = '\xc3';  // invalid UTF-8: parsed from a repaired copy
  for (const std::string& text : {R"({"p":")" + long1 + R"(","q":[1,2,")" + long1 + R"("]})",
                                  R"({"p":")" + long2 + R"("})", std::string(R"({"short":true})")}) {
    auto want = parseJson(text);
    ASSERT_TRUE(want);
    std::string given = text;
    auto got = parseJsonReleasing(given, 100);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == *want);
    EXPECT_EQ(given.size(), text.size());
    EXPECT_EQ(given.substr(0, 100), text.substr(0, 100));
  }
  std::string broken = R"({"p":")" + long1;
  EXPECT_FALSE(parseJsonReleasing(broken, 0));
}

TEST(ParseJson, InvalidTextIsAnErrorNotAThrow) {
  for (std::string_view bad : {""sv, "   "sv, "{"sv, "[1,]"sv, "{\"a\":1} {}"sv, "1 2"sv, "nul"sv, "{'a':1}"sv}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), "json") << bad;
  }
}

TEST(ParseJson, InvalidUtf8BecomesReplacementCharacter) {
  auto r = parseJson("{\"k\xff\":\"a\xC0\xAF" "b\"}"sv);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->contains("k\uFFFD"));
  EXPECT_EQ((*r)["k\uFFFD"].get<std::string>(), "a\uFFFD\uFFFDb");
}

TEST(ParseJson, LoneSurrogateEscapesBecomeReplacementCharacter) {
  // JSON.stringify writes a string cut inside an emoji with a lone surrogate escape.
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {R"("\ud83c")", "\xEF\xBF\xBD"},
      {R"("ab\ud83c")", "ab\xEF\xBF\xBD"},
      {R"("\uDC00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83c\ud83c\udf89")", "\xEF\xBF\xBD\xF0\x9F\x8E\x89"},
      {R"("\ud83c\udf89")", "\xF0\x9F\x8E\x89"},
      {R"("\\ud83c")", "\\ud83c"},  // an escaped backslash, not an escape
      {R"("\ud83c\n")", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
  auto members = rawObjectMembers(R"({"type":"r","stdout":"ok \ud83c"})");
  ASSERT_TRUE(members.has_value()) << members.error().text();
  EXPECT_EQ((*members)[1].second, R"("ok \ufffd")");
  EXPECT_FALSE(parseJson(R"("\ud83")").has_value());
}

TEST(DumpJson, InvalidUtf8InValuesDoesNotThrow) {
  Json v = Json::object();
  v["s"] = std::string("ok\xff", 3);
  v["arr"] = Json::array({std::string("\xED\xA0\x80")});
  std::string out;
  ASSERT_NO_THROW(out = dumpJson(v));
  auto back = parseJson(out);
  ASSERT_TRUE(back.has_value()) << out;
  EXPECT_EQ((*back)["s"].get<std::string>().substr(0, 2), "ok");
  EXPECT_NE((*back)["s"].get<std::string>().find("\uFFFD"), std::string::npos);
  ASSERT_NO_THROW(dumpJsonSorted(v));
  EXPECT_EQ(jsonQuote("x\xffy"sv), "\"x\uFFFDy\"");
}

TEST(DumpJson, QuoteEscapes) {
  EXPECT_EQ(jsonQuote(""), R"("")");
  EXPECT_EQ(jsonQuote("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(jsonQuote("\u00e9"), "\"\u00e9\"");  // not escaped to ASCII
}

TEST(DumpJsonSorted, SortsEveryLevel) {
  auto v = parseJson(R"({"b":{"d":1,"c":[{"z":0,"y":1}]},"a":2,"B":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dumpJsonSorted(*v), R"({"B":3,"a":2,"b":{"c":[{"y":1,"z":0}],"d":1}})");
  // The input keeps its own order.
  EXPECT_EQ(dumpJson(*v), R"({"b":{"d":1,"c":[{"z":0,"y":1}]},"a":2,"B":3})");
  EXPECT_EQ(dumpJsonSorted(Json(5)), "5");
}

TEST(CompactJson, WhiteSpaceOutsideStringsOnly) {
  EXPECT_EQ(compactJson(" { \"a b\" :\n [ 1 ,\t\"x  y\" , \"q\\\" \" ] } "), R"({"a b":[1,"x  y","q\" "]})");
  EXPECT_EQ(compactJson(R"(["\\", " "])"), R"(["\\"," "])");  // escaped backslash ends before the quote
}

TEST(RawObjectMembers, Table) {
  struct {
    std::string_view in;
    Members want;
  } cases[] = {
      {"{}", {}},
      {" { } ", {}},
      {R"({"a":1.50,"b":1e5,"c":-0,"d":1E+2})", {{"a", "1.50"}, {"b", "1e5"}, {"c", "-0"}, {"d", "1E+2"}}},
      {R"({"n":{"x":[1, 2, {"y":"}"}]},"s":"a,b}"})", {{"n", R"({"x":[1,2,{"y":"}"}]})"}, {"s", R"("a,b}")"}}},
      {"{\n  \"a\" : [ 1 ,\n 2 ] ,\n  \"b\" :\t\"x  \\\" y\"\n}\n",
       {{"a", "[1,2]"}, {"b", R"("x  \" y")"}}},
      {R"({"t":true,"f":false,"z":null,"e":"","u":"\u00e9\n"})",
       {{"t", "true"}, {"f", "false"}, {"z", "null"}, {"e", R"("")"}, {"u", R"("\u00e9\n")"}}},
      // A later duplicate replaces the value at the first position; escaped keys are decoded.
      {R"({"a":1,"b":2,"a":{"x":3},"\u0062":4})", {{"a", R"({"x":3})"}, {"b", "4"}}},
      {R"({"k\"ey":"v"})", {{"k\"ey", R"("v")"}}},
      {R"({"bs\\":"\\"})", {{"bs\\", R"("\\")"}}},
  };
  for (const auto& c : cases) {
    auto r = rawObjectMembers(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(RawObjectMembers, Errors) {
  struct {
    std::string_view in;
    std::string_view wantText;  // empty: any text
  } cases[] = {
      {"null", "payload must be a JSON object"},
      {" null ", "payload must be a JSON object"},
      {"[1]", ""},
      {"\"s\"", ""},
      {"12", ""},
      {"-1", ""},
      {"true", ""},
      {"false", ""},
      {"", ""},
      {"nope", ""},
      {"{\"a\":}", ""},
      {"{\"a\":1", ""},
      {"{} {}", ""},
  };
  for (const auto& c : cases) {
    auto r = rawObjectMembers(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().kind(), "json") << c.in;
    if (!c.wantText.empty()) {
      EXPECT_EQ(r.error().text(), c.wantText) << c.in;
    }
  }
  // The decoder error names the type that was found.
  const std::pair<std::string_view, std::string_view> typed[] = {
      {"[1]", "array"}, {"\"s\"", "string"}, {"12", "number"}, {"-1", "number"}, {"true", "bool"}, {"false", "bool"}};
  for (const auto& [in, type] : typed) {
    auto r = rawObjectMembers(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(type), std::string::npos) << in << ": " << r.error().text();
    EXPECT_NE(r.error().text(), "payload must be a JSON object");
  }
}

TEST(RawObjectMembers, InvalidUtf8IsReplaced) {
  auto r = rawObjectMembers("{\"k\":\"a\xffz\"}"sv);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Members{{"k", "\"a\uFFFDz\""}}));
}

TEST(JsonValueEnd, BalancesBracketsOutsideStrings) {
  const struct {
    std::string_view text;
    size_t start;
    size_t want;
  } cases[] = {
      {R"({"a":[1,{"b":"}]"}]} tail)", 0, 20},
      {R"(x [1,"\"]",2] y)", 2, 13},  // an escaped quote inside a string
      {R"({"a":"\\"} )", 0, 10},  // an escaped backslash ends before the quote
      {R"({"open":[1,2)", 0, std::string_view::npos},
      {R"( {"a":1})", 0, std::string_view::npos},  // nothing starts there
      {"{}", 5, std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonValueEnd(c.text, c.start), c.want) << c.text;
}

}  // namespace
}  // namespace kavrino::base
