#include "base/json_index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kavrino::base {
namespace json_index_test {

using namespace std::string_view_literals;

// Every view of an accepted text reads as parseJson's value of the same place.
void expectViewIs(const JsonView& view, const Json& want, const std::string& where) {
  ASSERT_TRUE(view.present()) << where;
  EXPECT_EQ(view.typeName(), std::string(want.type_name())) << where;
  auto parsed = view.parse();
  ASSERT_TRUE(parsed) << where << ": " << parsed.error().text();
  EXPECT_EQ(dumpJson(*parsed), dumpJson(want)) << where;
  if (want.is_string()) {
    EXPECT_EQ(view.string(), want.get<std::string>()) << where;
  }
  if (!want.is_object()) return;
  auto members = view.members();
  ASSERT_EQ(members.size(), want.size()) << where;
  size_t i = 0;
  for (auto it = want.begin(); it != want.end(); ++it, ++i) {
    EXPECT_EQ(members[i].first, it.key()) << where;
    EXPECT_EQ(view.find(it.key()).raw(), members[i].second.raw()) << where << "." << it.key();
    expectViewIs(members[i].second, *it, where + "." + it.key());
  }
}

void expectIndexedAsParsed(std::string_view text) {
  auto index = JsonIndex::build(text);
  auto want = parseJson(text);
  ASSERT_EQ(index.has_value(), want.has_value()) << text;
  if (!want) {
    // Refused as parseJson refuses it, by a check of its own that builds nothing.
    EXPECT_TRUE(index.error().hasKind("json")) << text << ": " << index.error().text();
    return;
  }
  expectViewIs(index->root(), *want, std::string(text.substr(0, 80)));
}

TEST(JsonIndex, TakesWhatParseJsonTakes) {
  for (std::string_view text : {
           R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"a":[1,{"b":null}]}}})"sv,
           "  {\"a\" :\t[ 1 , -2 ,\r\n0, -0 ] }  "sv, R"([999999999999999999,18446744073709551616,-9223372036854775809])"sv,
           R"([1.5,1e3,-0.0,1E-2,5e-324,1e-400,1e400])"sv, R"([1.])"sv, R"([.5])"sv, R"([1e+])"sv, R"([01])"sv,
           R"([-])"sv, R"([1x])"sv, R"(1 2)"sv, "1"sv, R"("s")"sv, "null"sv,
           R"({"k":1,"j":2,"k":[3],"k":{"z":null}})"sv, R"({"":{"":[]}})"sv,
           R"("\"\\\/\b\f\n\r\t")"sv, R"("\u0000\u00e9\ud83d\ude00")"sv, R"("\x")"sv, R"("\u12g4")"sv,
           R"({"a\u0062":1,"ab":2})"sv, "\"tab\there\""sv, "\"caf\xC3\xA9\""sv,
           "\xEF\xBB\xBF{\"bom\":1}"sv, R"([true,false,null,tru])"sv, R"({"a":1,})"sv, R"({a:1})"sv, R"([1,,2])"sv,
           R"({"a":)"sv, R"("open)"sv, ""sv, " "sv, R"({"a":1}})"sv,
           // Repaired before reading, as parseJson repairs them.
           "{\"k\xff\":\"a\xC0\xAF" "b\"}"sv, R"({"type":"r","out":"ok \ud83c"})"sv, R"(["\uDC00x"])"sv,
       }) {
    expectIndexedAsParsed(text);
  }
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  expectIndexedAsParsed(deep);
  expectIndexedAsParsed("[" + deep + "]");
}

// Generated documents of every shape, then cut short and damaged at random places.
TEST(JsonIndex, GeneratedAndDamagedTextsAsParseJson) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> atoms = {"0", "-42", "1234567890123456789", "3.25", "-1e-7", "true", "null",
                                          R"("")", R"("plain")", R"("esc\n\"q\" \\")", R"("\u00e9\ud83d\ude00")",
                                          R"("\ud83d")", "\"\xC3\xA9\"", std::string(40, '7')};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 2 : pick(3);
    const std::string ws = pick(4) == 0 ? " \n\t" : "";
    if (kind == 0) {
      std::string out = "{" + ws;
      const int n = pick(5);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += "," + ws;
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
  const std::string noise = "{}[],:\"\\ -.e0a\x01\xFF";
  for (int round = 0; round < 2000; ++round) {
    const std::string text = gen(0);
    expectIndexedAsParsed(text);
    std::string damaged = text;
    const auto at = static_cast<size_t>(pick(static_cast<int>(text.size())));
    const char c = noise[static_cast<size_t>(pick(static_cast<int>(noise.size())))];
    switch (pick(3)) {
      case 0: damaged.resize(at); break;
      case 1: damaged[at] = c; break;
      default: damaged.insert(at, 1, c);
    }
    expectIndexedAsParsed(damaged);
    if (HasFatalFailure()) return;
  }
}

// The point of the index: a long string is read where it lies, never copied.
TEST(JsonIndex, LongStringsAreReadWhereTheyLie) {
  const std::string pixels(3 << 20, 'Q');
  const std::string text = R"({"params":{"name":"shot","arguments":{"w":2,"data":")" + pixels + R"("}}})";
  auto index = JsonIndex::build(text);
  ASSERT_TRUE(index) << index.error().text();
  JsonIndex moved = std::move(*index);  // views stay valid across a move
  const JsonView data = moved.root().find("params").find("arguments").find("data");
  auto plain = data.plainString();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data(), text.data() + text.find('Q'));
  EXPECT_EQ(plain->size(), pixels.size());
  EXPECT_FALSE(moved.root().find("params").find("missing").present());
  EXPECT_FALSE(moved.root().find("params").find("name").find("x").present());  // no object

  // An escape sequence leaves the string to be decoded.
  auto escaped = JsonIndex::build(R"({"data":"AA\/B"})");
  ASSERT_TRUE(escaped);
  EXPECT_FALSE(escaped->root().find("data").plainString());
  EXPECT_EQ(escaped->root().find("data").string(), "AA/B");
}

// What the index holds is charged to a budget: past it the text is refused with kind
// "too_large", whether the fast scan or the second look after a doubt runs out.
TEST(JsonIndex, HoldsWhatItsBudgetAllows) {
  std::string dense = "[0";
  for (int i = 0; i < 100000; ++i) dense += ",0";
  dense += "]";
  // 100001 values at 16 bytes each do not fit twice the text's 200 KB; the floor of the
  // default budget (16 MiB) takes them.
  BuildBudget tight(2 * dense.size());
  auto refused = JsonIndex::build(dense, tight);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().hasKind("too_large")) << refused.error().text();
  EXPECT_TRUE(JsonIndex::build(dense));

  // A lone surrogate first, so the second look reads the rest: its repaired copy and its
  // values are charged alike.
  const std::string doubted = R"({"s":"\ud800","x":)" + dense + "}";
  BuildBudget tight2(2 * doubted.size());
  auto refused2 = JsonIndex::build(doubted, tight2);
  ASSERT_FALSE(refused2);
  EXPECT_TRUE(refused2.error().hasKind("too_large")) << refused2.error().text();
  BuildBudget roomy(64 * doubted.size());
  auto taken = JsonIndex::build(doubted, roomy);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->root().find("s").string(), "\xEF\xBF\xBD");
  // The copy alone may not fit either: invalid bytes grow threefold when repaired.
  const std::string invalid = "\"" + std::string(1000, '\xFF') + "\"";
  BuildBudget twice(2 * invalid.size());
  auto grown = JsonIndex::build(invalid, twice);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().hasKind("too_large"));

  // A list of members is charged too.
  std::string many = "{";
  for (int i = 0; i < 1000; ++i) many += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
  many += "}";
  auto index = JsonIndex::build(many);
  ASSERT_TRUE(index);
  BuildBudget small(many.size());
  EXPECT_FALSE(index->root().members(small));
  BuildBudget enough(1 << 20);
  auto members = index->root().members(enough);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 1000u);
}

// A name is looked up without decoding one too long to spell it, and an array's elements
// are walked without a list.
TEST(JsonIndex, LongNamesAreNotDecoded) {
  std::string name;
  for (int i = 0; i < 10000; ++i) name += "\\u0041";
  const std::string text = R"({")" + name + R"(":1,"\u0069d":2,"A":[1,[2],{"x":3}]})";
  auto index = JsonIndex::build(text);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->root().find("id").raw(), "2");
  EXPECT_FALSE(index->root().find("AAAA").present());
  std::vector<std::string> elements;
  index->root().find("A").forEachElement([&](const JsonView& v) {
    elements.emplace_back(v.raw());
    return true;
  });
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "[2]", R"({"x":3})"}));
}

}  // namespace json_index_test
}  // namespace kavrino::base
