/*
 * Checks the JSON parser against the underlying library, the encoders against exact text, and the
 * raw-text scanners against expected slices and offsets. The reference is
 * parseJsonWithLibraryForTesting: expectSameAsLibrary runs it beside parseJson and hands two
 * successes to expectIdentical, which walks both values in step. That pair serves a fixed table of
 * edge cases and then seeded random documents with damaged copies. Two tests push one table
 * through several entry points, so a nesting cap or an end-of-text rule cannot hold in one and
 * lapse in another. Tests share no state, and bad text is expected back as an error result, not an
 * exception.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json_cursor.h"
#include "base/json_go.h"
#include "base/json_index.h"
#include "base/json_spans.h"
#include "base/quote.h"

namespace kavrino::base {
namespace json_test {

using namespace std::string_view_literals;
using Members = std::vector<std::pair<std::string, std::string>>;

TEST(ParseJson, ValidTextKeepsMemberOrder) {
  // The names are out of alphabetical order at both levels, so a parser that stored members sorted
  // would fail the comparison below.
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
    // Comparing the encoded text as well catches what == lets through, such as 1 against 1.0.
    EXPECT_EQ(dumpJson(*got), dumpJson(Json::parse(text))) << text;
  }
}

// The same type at every level (the library's == takes 1 and 1u and 1.0 for equal), the
// same member order and the same values.
void expectIdentical(const Json& got, const Json& want, const std::string& where) {
  // A type mismatch has to end the call here, because the branches below read want as whatever
  // kind got is. ASSERT macros return only from the current call, so after a failure inside a
  // nested call the caller's loop still goes on to its next element.
  ASSERT_EQ(got.type(), want.type()) << where;
  EXPECT_EQ(dumpJson(got), dumpJson(want)) << where;
  if (got.is_object()) {
    // Equal sizes are what allow w to advance beside g without its own end check.
    ASSERT_EQ(got.size(), want.size()) << where;
    auto w = want.begin();
    for (auto g = got.begin(); g != got.end(); ++g, ++w) {
      ASSERT_EQ(g.key(), w.key()) << where;
      // The label grows into a path on the way down: a mismatch in the first element of member "c"
      // is reported as the text followed by ".c[0]".
      expectIdentical(*g, *w, where + "." + g.key());
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) expectIdentical(got[i], want[i], where + "[" + std::to_string(i) + "]");
  }
}

// Requires parseJson and the library to agree on one text: both take it and build identical
// values, or both refuse it with the same message. It never says which outcome is right, so it
// also suits texts whose validity the caller does not know.
void expectSameAsLibrary(std::string_view text) {
  auto got = parseJson(text);
  auto want = parseJsonWithLibraryForTesting(text);
  // Past this line both results hold a value or both hold an error, which is what makes error()
  // and the dereferences below valid.
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!want) {
    EXPECT_EQ(got.error().text(), want.error().text()) << text;
    return;
  }
  // Only the first 200 bytes label the failure; substr clamps, so shorter texts are used whole.
  expectIdentical(*got, *want, std::string(text.substr(0, 200)));
}

// parseJson reads the common shapes itself and leaves the rest to the library: every
// text, well formed or not, must come out as the library alone makes it, error included.
TEST(ParseJson, CommonShapesParseAsTheLibraryDoes) {
  // The numbers sit on edges: integers of 18 and 19 digits, 18446744073709551616 (one past the
  // largest unsigned 64-bit value), -9223372036854775809 (one below the smallest signed one),
  // doubles near the subnormal range, and 1e400, which overflows a double. The sv suffix takes the
  // length from the literal, so the text with a NUL inside is not cut at that byte.
  for (std::string_view text : {
           R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"x1"}})"sv,
           "  {\"a\" :\t[ 1 , -2 ,\r\n0, -0 ] }  "sv, R"([999999999999999999,-999999999999999999])"sv,
           R"([1000000000000000000,-1000000000000000000,18446744073709551616,-9223372036854775809])"sv,
           R"([1.5,1e3,-0.0,1E-2,0.1,-1.5e-3,0e0,5e-324,2.2250738585072011e-308,1e-400])"sv, R"([1.])"sv,
           R"([.5])"sv, R"([1e])"sv, R"([1e+])"sv, R"([1e400])"sv, R"([-1e400])"sv, R"([1.5.2])"sv, R"([1e5e5])"sv,
           R"([0.30000000000000004,123456789.123456789e-5,1.7976931348623157e308,9007199254740993.0,00.5])"sv, R"([01])"sv, R"([-])"sv, R"([-a])"sv, R"([1x])"sv, R"(1 2)"sv,
           R"({"k":1,"j":2,"k":[3],"k":{"z":null}})"sv, R"({"":{"":[]}})"sv,
           R"("\"\\\/\b\f\n\r\t")"sv, R"("\u0000\u001f\u00e9\u20AC\ud83d\ude00")"sv, R"("\x")"sv, R"("\u12")"sv, R"("\ud83dXudc00")"sv, R"("\ud83d\\udc00")"sv,
           R"("\u12g4")"sv, "\"tab\there\""sv, "\"nul\0in\""sv, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""sv,
           "\xEF\xBB\xBF{\"bom\":1}"sv, R"([true,false,null,tru,nul])"sv, R"(truex)"sv, R"({"a":1,})"sv,
           R"({"a" 1})"sv, R"({a:1})"sv, R"([1,,2])"sv, R"([)"sv, R"({"a":)"sv, R"("open)"sv, ""sv, " "sv,
           R"({"a":1}})"sv, R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])"sv,
       }) {
    expectSameAsLibrary(text);
  }
}

// Generated documents of every shape, then cut short and damaged at random places.
TEST(ParseJson, GeneratedAndDamagedTextsParseAsTheLibraryDoes) {
  // The seed is fixed, so a failing document comes back on the next run of the same build.
  std::mt19937 rng(20261217);
  // Yields 0 to n-1. n must be above zero, as the remainder by zero is undefined.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> atoms = {
      "0", "-0", "7", "-42", "123456789012345678", "1234567890123456789", "18446744073709551615",
      "-9223372036854775808", "3.25", "-1e-7", "2E+10", "true", "false", "null", R"("")", R"("plain")",
      R"("esc\n\"q\" \\ \/ \t")", R"("\u00e9\ud83d\ude00")", R"("\ud83d")", "\"\xC3\xA9\"", R"("a\u0000b")"};
  // A std::function, because the lambda has to call itself through the captured name. Kind 0
  // writes an object, 1 a list, and 2 an atom.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Below depth 4 only atoms are made, which ends the recursion: containers can open at depths 0
    // to 4, so at most five are nested.
    const int kind = depth > 4 ? 2 : pick(3);
    // Drawn once per call, so a container has blanks at all of its gaps or at none.
    std::string ws = pick(4) == 0 ? " \n\t" : "";
    if (kind == 0) {
      std::string out = "{" + ws;
      const int n = pick(5);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += "," + ws;
        // Up to four members draw their names from k0 to k3, so repeated names turn up often. One
        // name in six or so also carries an escaped newline, which forces the key through
        // unescaping.
        out += "\"k" + std::to_string(pick(4)) + (pick(6) == 0 ? "\\n" : "") + "\"" + ws + ":" + gen(depth + 1);
      }
      return out + ws + "}";
    }
    if (kind == 1) {
      std::string out = "[" + ws;
      const int n = pick(5);
      for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + gen(depth + 1) + ws;
      return out + "]";
    }
    return atoms[static_cast<size_t>(pick(static_cast<int>(atoms.size())))];
  };
  // Structural characters, pieces of numbers and escapes, a control byte, and 0xFF, which cannot
  // occur in valid UTF-8.
  const std::string noise = "{}[],:\"\\ -.e0a\x01\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text = gen(0);
    expectSameAsLibrary(text);
    // The picks below take the text's size as their range, and that must not be zero.
    if (text.empty()) continue;
    std::string damaged = text;
    // Cuts the text to between 0 and size-1 bytes, overwrites one byte, or inserts one before an
    // existing byte. The result may still be valid: "42" cut to "4" is a number. That is why it is
    // compared with the library instead of being expected to fail.
    switch (pick(3)) {
      case 0: damaged.resize(static_cast<size_t>(pick(static_cast<int>(text.size())))); break;
      case 1: damaged[static_cast<size_t>(pick(static_cast<int>(text.size())))] = noise[static_cast<size_t>(pick(static_cast<int>(noise.size())))]; break;
      default: damaged.insert(static_cast<size_t>(pick(static_cast<int>(text.size()))), 1, noise[static_cast<size_t>(pick(static_cast<int>(noise.size())))]);
    }
    expectSameAsLibrary(damaged);
    // The helper's ASSERTs return only from the helper, so without this check the remaining rounds
    // would run on after a fatal mismatch.
    if (HasFatalFailure()) return;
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
    // The call takes the text as modifiable and only its first 100 bytes are promised afterwards,
    // so it gets a copy and the comparisons use the untouched original.
    std::string given = text;
    auto got = parseJsonReleasing(given, 100);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == *want);
    EXPECT_EQ(given.size(), text.size());
    EXPECT_EQ(given.substr(0, 100), text.substr(0, 100));
  }
  // The text ends inside a string, which covers the failure path of a large text with no prefix
  // kept.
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

// Code that walks a parsed value (encoders, copies, the tree and result walkers) recurses
// once per level: the cap on nesting is what keeps a text built to be deep from running
// any of them out of stack. Every entry point holds it.
TEST(ParseJson, NestingPastTheCapIsRefusedByEveryEntryPoint) {
  // Puts "1" inside the given number of open and close pairs. An open piece may itself hold more
  // than one level.
  auto nested = [](int levels, std::string_view open, std::string_view close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    out += "1";
    for (int i = 0; i < levels; ++i) out += close;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    bool taken;
  };
  // The cap is 1000 open containers, tested on both sides. The mixed piece opens a list and an
  // object each time, so 500 repeats make 1000 levels and 501 make 1002. Brackets inside a string
  // add nothing: that text is one level deep.
  const Case cases[] = {
      {"1000 lists", nested(1000, "[", "]"), true},
      {"1001 lists", nested(1001, "[", "]"), false},
      {"1000 objects", nested(1000, R"({"a":)", "}"), true},
      {"1001 objects", nested(1001, R"({"a":)", "}"), false},
      {"1000 mixed", nested(500, R"([{"a":)", "}]"), true},
      {"1002 mixed", nested(501, R"([{"a":)", "}]"), false},
      {"brackets in strings do not count", "[\"" + std::string(5000, '[') + "\"]", true},
      {"a million lists", nested(1000000, "[", "]"), false},
  };
  const std::pair<std::string, std::function<Result<Json>(const std::string&)>> entries[] = {
      {"parseJson", [](const std::string& t) { return parseJson(t); }},
      {"library", [](const std::string& t) { return parseJsonWithLibraryForTesting(t); }},
      {"releasing", [](const std::string& t) {
         // The releasing parser needs a modifiable text, while the table's entry is shared by all
         // the entry points.
         std::string copy = t;
         return parseJsonReleasing(copy, 0);
       }},
  };
  for (const auto& [entry, parse] : entries) {
    for (const auto& c : cases) {
      const std::string& text = c.text;
      auto got = parse(text);
      ASSERT_EQ(got.has_value(), c.taken) << entry << ": " << c.name;
      if (!c.taken) {
        EXPECT_EQ(got.error().text(), "invalid JSON: exceeded max depth") << entry << ": " << c.name;
        continue;
      }
      // At the cap the value still encodes and copies.
      Json copy = *got;
      // The texts have no blanks outside strings, so the encoders must give them back byte for
      // byte.
      EXPECT_EQ(dumpJson(copy), text) << entry << ": " << c.name;
      EXPECT_EQ(dumpJsonGo(copy), text) << entry << ": " << c.name;
    }
  }
}

// The library's lexer takes a NUL byte for the end of its input; no entry point may take
// what follows one (or anything but white space after the value) for the end of the text.
TEST(ParseJson, NothingButWhiteSpaceAfterTheValueInEveryEntryPoint) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1})", true},
      {"{\"a\":1} \n\t\r", true},
      {R"({"a":"x\u0000y"})", true},
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1}\0garbage"s, false},
      {"{\"a\":1}\0 "s, false},
      {"{\"a\":1} \0{\"b\":2}"s, false},
      {"{\"a\":1}\0\0"s, false},
      {"\0{\"a\":1}"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"{\"a\":1\0}"s, false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"[1]\0"s, false},
      {"\"s\"\0"s, false},
      {"12\0"s, false},
      {"null\0"s, false},
  };
  const std::pair<std::string, std::function<bool(const std::string&)>> entries[] = {
      {"parseJson", [](const std::string& t) { return parseJson(t).has_value(); }},
      {"library", [](const std::string& t) { return parseJsonWithLibraryForTesting(t).has_value(); }},
      {"releasing", [](const std::string& t) {
         std::string copy = t;
         return parseJsonReleasing(copy, 0).has_value();
       }},
      {"rawObjectMembers", [](const std::string& t) { return rawObjectMembers(t).has_value(); }},
      {"JsonIndex", [](const std::string& t) { return JsonIndex::build(t).has_value(); }},
      {"JsonCursor", [](const std::string& t) {
         // skipValue passes over one value only; finish must then agree that nothing but white
         // space is left.
         JsonCursor c(t);
         return c.skipValue() && c.finish();
       }},
      {"scanJsonValue", [](const std::string& t) {
         // The scan stops where the value ends and does not judge what follows, so the caller has
         // to. For {"a":1} and a NUL the span ends at 7, the NUL is not skipped as space, and 7
         // differs from the size of 8.
         auto span = scanJsonValue(t, 0);
         return span.has_value() && skipJsonSpace(t, span->end) == t.size();
       }},
  };
  for (const auto& [entry, takes] : entries) {
    for (const auto& [text, taken] : cases) {
      // rawObjectMembers reads only objects: the others are refused whatever follows them.
      if (entry == "rawObjectMembers" && text[0] != '{') continue;
      EXPECT_EQ(takes(text), taken) << entry << ": " << goQuote(text);
    }
  }
}

TEST(ParseJson, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split after \xAF because a hex escape would otherwise swallow the following b.
  // The bytes C0 and AF are each replaced, giving two replacement characters.
  auto r = parseJson("{\"k\xff\":\"a\xC0\xAF" "b\"}"sv);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Must be an ASSERT: operator[] on a missing key would insert a null, and get would then throw.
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
  // Values here are JSON text, so the repair shows up as an escape, not as the character's bytes.
  EXPECT_EQ((*members)[1].second, R"("ok \ufffd")");
  // Three hex digits are a malformed escape, not a lone surrogate, and stay an error.
  EXPECT_FALSE(parseJson(R"("\ud83")").has_value());
}

TEST(DumpJson, InvalidUtf8InValuesDoesNotThrow) {
  Json v = Json::object();
  // The explicit length counts three bytes, the last of which is not valid UTF-8. The list below
  // holds a surrogate encoded as three bytes, which UTF-8 also forbids. By default the library's
  // own dump throws on such strings.
  v["s"] = std::string("ok\xff", 3);
  v["arr"] = Json::array({std::string("\xED\xA0\x80")});
  std::string out;
  ASSERT_NO_THROW(out = dumpJson(v));
  // The output must itself be valid JSON, with the good bytes before the bad one kept.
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
  // Names compare by byte value, so "B" comes before "a". Objects inside lists are sorted too.
  EXPECT_EQ(dumpJsonSorted(*v), R"({"B":3,"a":2,"b":{"c":[{"y":1,"z":0}],"d":1}})");
  // The input keeps its own order.
  EXPECT_EQ(dumpJson(*v), R"({"b":{"d":1,"c":[{"z":0,"y":1}]},"a":2,"B":3})");
  EXPECT_EQ(dumpJsonSorted(Json(5)), "5");
}

TEST(CompactJson, WhiteSpaceOutsideStringsOnly) {
  // The escaped quote after q does not close its string, so the blank behind it belongs to the
  // string and stays.
  EXPECT_EQ(compactJson(" { \"a b\" :\n [ 1 ,\t\"x  y\" , \"q\\\" \" ] } "), R"({"a b":[1,"x  y","q\" "]})");
  EXPECT_EQ(compactJson(R"(["\\", " "])"), R"(["\\"," "])");  // escaped backslash ends before the quote
}

// Values come back as their source text with the blanks outside strings removed, never as reparsed
// numbers: 1.50 stays 1.50 and 1E+2 keeps its spelling. Keys are decoded, while string values keep
// their quotes and escapes.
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
    // Only null has a fixed message of its own; the loop below checks that other non-object values
    // name their type instead.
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
  // The result is the offset just past the closing bracket, counted from the start of the text and
  // not from start: the list opening at 2 closes at 12 and gives 13. An unclosed value, a start
  // that is not on an opening bracket, even a blank before one, and a start past the end all give
  // npos.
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
