#include "runtimes/codex_fs_errors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kavrino::runtimes {
namespace {

// The six masks as plain regular expressions, applied in order with RE2's own replace:
// the sanitiser finds the quoted values without them, and must mask exactly the same.
std::string maskedByPatterns(std::string text) {
#define P R"([^\s"'`:,;()<>\[\]|])"
#define P_NOSEP R"([^\s"'`:,;()<>\[\]|/\\])"
#define P_NOBS R"([^\s"'`:,;()<>\[\]|\\])"
#define P_NOSLASH R"([^\s"'`:,;()<>\[\]|/])"
  struct Mask {
    Mask(const char* pattern, const char* replacement) : re(pattern), with(replacement) {}
    RE2 re;
    const char* with;
  };
  static const auto* masks = [] {
    auto* v = new std::vector<std::unique_ptr<Mask>>();
    auto add = [&](const char* re, const char* with) { v->push_back(std::make_unique<Mask>(re, with)); };
    add(R"(`[^`]*`)", "`<value>`");
    add(R"("[^"]*")", "\"<value>\"");
    add(R"('[^'\n]*')", "'<value>'");
    add(R"((?:\\\\\?\\)?[A-Za-z]:[/\\])" P "*(?: " P_NOSEP "*[/\\\\]" P "*)*", "<path>");
    add(R"(\\\\)" P_NOBS R"(+\\)" P "*(?: " P_NOSEP R"(*\\)" P "*)*", "<path>");
    add(R"((^|[\s"'(=\[,:])~?/)" P "*(?: " P_NOSLASH "*/" P "*)*", "\\1<path>");
    return v;
  }();
#undef P
#undef P_NOSEP
#undef P_NOBS
#undef P_NOSLASH
  for (const auto& m : *masks) RE2::GlobalReplace(&text, m->re, m->with);
  return text;
}

TEST(EngineErrorMasks, SameAsThePatterns) {
  std::vector<std::string> texts = {
      "read \"/home/u/a b.txt\" and 'it''s' `cmd /x`", "unclosed \"quote and `tick", "'no\nmatch' 'yes'",
      "\"a\nb\" '' \"\" ``", "caf\xC3\xA9 \"\xC3\xA9t\xC3\xA9\" 'x\xF0\x9F\x98\x80'", "bad \xFF \"in\xFEside\" 'x'",
      "C:\\Users\\me\\f.txt \\\\srv\\s\\d\\f (/etc/x) ~/y", "",
  };
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"`", "\"", "'", "\n", "a", "/", " ", "\xC3\xA9", ":", "\\", "x/y", "\xFF"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  for (const auto& t : texts) EXPECT_EQ(sanitizeCodexEngineGenericForLog(t), maskedByPatterns(t)) << t;

  // A short text after a long one on the same thread gets a result of its own size, not
  // the room the long one left in the buffers the passes share.
  std::string longText;
  while (longText.size() < (1 << 20)) longText += "at /a/b 'x' \"y\" `z` C:\\p\\q ";
  EXPECT_EQ(sanitizeCodexEngineGenericForLog(longText), maskedByPatterns(longText));
  for (const std::string t : {"'a' \"b\" /c", "`a` /b", "'a'", "/x/y"}) {
    auto got = sanitizeCodexEngineGenericForLog(t);
    EXPECT_EQ(got, maskedByPatterns(t)) << t;
    EXPECT_LT(got.capacity(), 4096u) << t;
  }
}

}  // namespace
}  // namespace kavrino::runtimes
