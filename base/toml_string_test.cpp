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

}  // namespace
}  // namespace kavrino::base
