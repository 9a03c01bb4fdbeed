#include "base/json_members.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"

namespace kavrino::base {
namespace json_members_test {

// The text is the one a JSON object of the same members dumps to, with zero values left
// out, whatever the strings hold.
TEST(JsonMembers, TextMatchesTheDumpOfTheSameObject) {
  struct Case {
    std::string text;
    int64_t number;
    bool flag;
  };
  const Case cases[] = {
      {"", 0, false},
      {"plain", 1, true},
      {std::string("quote \" backslash \\ nul \0 tab \t", 30), -9223372036854775807 - 1, true},
      {"bad \xff utf-8 \xe2\x82 and \xF0\x9F\x98\x80 <&>", 9223372036854775807, false},
  };
  for (const auto& c : cases) {
    std::string text = "{";
    addStringIfSet(text, "s", c.text);
    appendJsonMember(text, "always", jsonQuote(c.text));
    addIntIfSet(text, "n", c.number);
    addTrueIfSet(text, "b", c.flag);
    text += '}';

    Json want = Json::object();
    if (!c.text.empty()) want["s"] = c.text;
    want["always"] = c.text;
    if (c.number != 0) want["n"] = c.number;
    if (c.flag) want["b"] = true;
    EXPECT_EQ(text, dumpJson(want)) << goQuote(c.text);
  }
}

}  // namespace json_members_test
}  // namespace kavrino::base
