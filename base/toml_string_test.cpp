#include "base/toml_string.h"

#include <gtest/gtest.h>

namespace kavrino::base {
namespace {

TEST(TomlQuote, EscapesWhatTomlRequiresAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain /usr/bin/kavrino", "\"plain /usr/bin/kavrino\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      // No \a, \v or \x: TOML has none of them.
      {std::string("\a\v\x1b\x7f", 4), "\"\\u0007\\u000B\\u001B\\u007F\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"ü €😀", "\"ü €😀\""},
      {"bad \xff byte", std::nullopt},
      {"cut \xe2\x82", std::nullopt},
      {"surrogate \xed\xa0\x80", std::nullopt},
      {"overlong \xc0\xaf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlQuote(c.in), c.out) << c.in;
}

// Characters a person could not see on a command line or in a file go as escapes that
// every TOML reader turns back into the same text.
TEST(TomlQuote, InvisibleCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xC2\x85" "b", "\"a\\u0085b\""},          // C1 control
      {"soft\xC2\xADhyphen", "\"soft\\u00ADhyphen\""},
      {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xAE", "\"\\u200B\\u2028\\u202E\""},
      {"\xE2\x81\xA0\xEF\xBB\xBFx", "\"\\u2060\\uFEFFx\""},
      {"\xC2\xA0\xE2\x80\xAF\xE2\x80\x8A", "\"\xC2\xA0\xE2\x80\xAF\xE2\x80\x8A\""},  // visible spaces stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tomlQuote(in), out) << in;
}

}  // namespace
}  // namespace kavrino::base
