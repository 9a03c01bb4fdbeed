#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kavrino::base {
namespace strings_test {

using namespace std::string_view_literals;

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u00a0", "x"},
      {"\u3000\u3000x y\u3000", "x y"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u205f", "x"},
      {" \u00a0 mixed \u3000\t", "mixed"},
      // Only the ends are trimmed.
      {"a\u3000b", "a\u3000b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << "in=" << c.in;
    EXPECT_EQ(trimSpaceCopy(c.in), c.want) << "in=" << c.in;
  }
}

TEST(TrimSpace, KeepsOtherNonAscii) {
  const Case cases[] = {
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {" \u00e2 ", "\u00e2"},        // 0xC3 0xA2: shares no prefix with U+00A0
      {"\u00a1", "\u00a1"},          // 0xC2 0xA1, next to U+00A0
      {"\u2030 ", "\u2030"},         // 0xE2 0x80 0xB0, same lead bytes as U+2000
      {"\u3001", "\u3001"},          // next to U+3000
      {"\xA0x\xA0"sv, "\xA0x\xA0"sv},  // stray continuation bytes
      {"x\xC2"sv, "x\xC2"sv},         // truncated lead byte at the end
      {"\U0001F600 ", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "in=" << c.in;
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  const std::string_view R = "\uFFFD";
  auto r = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R;
    return s;
  };
  struct {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},
      {"a\xffz"sv, "a" + r(1) + "z"},
      {"\x80\x80"sv, r(2)},                     // lone continuation bytes
      {"\xC0\xAF"sv, r(2)},                     // overlong '/' in two bytes
      {"\xE0\x80\xAF"sv, r(3)},                 // overlong '/' in three bytes
      {"\xF0\x80\x80\xAF"sv, r(4)},             // overlong '/' in four bytes
      {"\xED\xA0\x80"sv, r(3)},                 // surrogate U+D800
      {"\xED\xBF\xBF"sv, r(3)},                 // surrogate U+DFFF
      {"\xED\x9F\xBF"sv, "\uD7FF"},             // last code point before the surrogates
      {"\xF4\x8F\xBF\xBF"sv, "\U0010FFFF"},     // highest code point
      {"\xF4\x90\x80\x80"sv, r(4)},             // past U+10FFFF
      {"\xF5\x80"sv, r(2)},
      {"\xE2\x82"sv, r(2)},                     // truncated at the end
      {"\xE2\x82" "A"sv, r(2) + "A"},           // truncated by an ASCII byte
      {"\xF0\x9F\x98"sv, r(3)},
      {"\xC3\xA9\xC3"sv, "\u00e9" + r(1)},
      {"a\0b"sv, std::string("a\0b", 3)},       // NUL is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUTF8(c.in), c.want) << "in=" << testing::PrintToString(std::string(c.in));
  }
}

TEST(SanitizeFileComponent, OnlySafeCharactersRemain) {
  const Case cases[] = {
      {"", ""},
      {"Chat-123_abc", "Chat-123_abc"},
      {"a.b/c\\d", "a_b_c_d"},
      {"../..", "_____"},
      {"sp ace\ttab\n", "sp_ace_tab_"},
      {"a\0b"sv, "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileComponent(c.in), c.want) << "in=" << c.in;

  // Non-ASCII never survives into a file name.
  std::string out = sanitizeFileComponent("x\u00e9\u4e2d\U0001F600y");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front(), 'x');
  EXPECT_EQ(out.back(), 'y');
  EXPECT_EQ(out.find_first_not_of("xy_"), std::string::npos) << out;
}

TEST(Strings, CaseSplitAffixes) {
  EXPECT_EQ(toLowerAscii("HeLLo-\u00c9"), "hello-\u00c9");  // non-ASCII untouched
  EXPECT_TRUE(equalFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFoldAscii("abc", "abd"));
  EXPECT_FALSE(equalFoldAscii("abc", "ab"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));  // 0x5B vs 0x7B differ only in the case bit

  EXPECT_TRUE(startsWith("abc", ""));
  EXPECT_TRUE(startsWith("abc", "ab"));
  EXPECT_FALSE(startsWith("ab", "abc"));
  EXPECT_TRUE(endsWith("abc", "bc"));
  EXPECT_FALSE(endsWith("bc", "abc"));

  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("", ','), V{""});
  EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(split("abc", ','), V{"abc"});
}

TEST(Strings, Hex) {
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexEncode("\x00\x0f\xff\x10"sv), "000fff10");
  EXPECT_TRUE(isHex("0123456789abcdefABCDEF"));
  EXPECT_FALSE(isHex(""));
  EXPECT_FALSE(isHex("12g4"));
  EXPECT_FALSE(isHex("12 4"));
}

}  // namespace
}  // namespace kavrino::base

namespace kavrino::base {
namespace strings_test {

TEST(ReplaceAll, LeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n"},
      {"aaa", "aa", "a", "aa"},
      {"x", "x", "xx", "xx"},
      {"abc", "", "z", "abc"},
      {"", "a", "b", ""},
      {"a%20b%20", "%20", " ", "a b "},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceAll(c.text, c.from, c.to), c.want) << c.text;
}

TEST(FirstCodePoints, CutsByCodePoint) {
  EXPECT_EQ(firstCodePoints("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(firstCodePoints("\U0001F600ab", 1), "\U0001F600");
  EXPECT_EQ(firstCodePoints("abc", 10), "abc");
  EXPECT_EQ(firstCodePoints("a\xFF" "b", 2), "a\uFFFD");
  EXPECT_EQ(firstCodePoints(std::string(300, 'x'), 200), std::string(200, 'x'));
}

}  // namespace
}  // namespace kavrino::base
