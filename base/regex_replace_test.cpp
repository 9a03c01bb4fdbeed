/*
 * Uses RE2::GlobalReplace as the reference, so expected texts are computed at run time instead of
 * written down.
 */
#include "base/regex_replace.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace kavrino::base {
namespace {

// Every case must come out exactly as RE2::GlobalReplace makes it, count included.
TEST(ReplaceAllMatches, SameAsGlobalReplace) {
  // The cases include an unclosed quote, matches that are empty, multibyte text and an optional
  // group that takes no part: (a)(b)? turns "ab a ba" into "[ba] [a] b[a]".
  struct Case {
    const char* pattern;
    const char* rewrite;
    std::string text;
  } cases[] = {
      {R"("[^"]*")", "\"<value>\"", R"(say "a" and "b c" then "unclosed)"},
      {R"((^|[\s(=])~?/[^\s:]*)", R"(\1<path>)", "/etc/x at start, (/tmp/y) and =~/z: end /"},
      {R"(\x1b\[[0-9;]*m)", "", "\x1b[31mred\x1b[0m plain \x1b[1;32m"},
      {"a*", "-", "baaac"},
      {"", "|", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"x*", "<\\0>", "xx yx"},
      {"(a)(b)?", "[\\2\\1]", "ab a ba"},
      {"q", "z", "no match here"},
      {"$", "!", "end"},
      {"^", ">", "start"},
  };
  for (const auto& c : cases) {
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    std::string want = c.text;
    const int wantCount = RE2::GlobalReplace(&want, re, c.rewrite);
    // Both functions edit their argument in place, so each gets its own copy.
    std::string got = c.text;
    EXPECT_EQ(replaceAllMatches(got, re, c.rewrite), wantCount) << c.pattern << " on " << c.text;
    EXPECT_EQ(got, want) << c.pattern << " on " << c.text;
  }
  // A text of a few megabytes, as the engine error sanitiser sees them.
  std::string big;
  while (big.size() < (3 << 20)) big += R"(error at /home/u/p/x.lua ("quoted") 'y' )";
  // Each 40-byte copy holds one quoted word, so the 78644 copies need as many replacements.
  RE2 quoted(R"("[^"]*")");
  std::string want = big;
  RE2::GlobalReplace(&want, quoted, "\"<value>\"");
  EXPECT_GT(replaceAllMatches(big, quoted, "\"<value>\""), 0);
  EXPECT_EQ(big, want);
}

}  // namespace
}  // namespace kavrino::base
