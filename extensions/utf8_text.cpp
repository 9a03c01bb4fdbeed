/*
 * Steps through UTF-8 text one code point at a time and treats a malformed byte as a unit of its
 * own, so that the loops here move forward on any input.
 */
#include "extensions/utf8_text.h"

#include <locale.h>
#include <wctype.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace kavrino::extensions {
namespace {

// Created once, on first use, and kept for the life of the process. If creation fails the handle
// is zero, and lowerUnicode leaves non-ASCII letters as they are.
locale_t utf8Locale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto [n, cp] = base::decodeUTF8(s, i);
  return n == 0 ? 1 : n;
}

char32_t decodeUTF8At(std::string_view s, size_t i) {
  auto [n, cp] = base::decodeUTF8(s, i);
  return n == 0 ? U'\uFFFD' : cp;
}

size_t utf8PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += utf8SequenceLength(s, i);
  return i;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto [n, cp] = base::decodeUTF8(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    // ASCII is lowered by hand, so it works without the locale.
    char32_t lower = cp < 0x80 ? static_cast<char32_t>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp)
                     : loc != static_cast<locale_t>(0)
                         ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc))
                         : cp;
    base::appendUTF8(out, lower);
    i += n;
  }
  return out;
}

}  // namespace kavrino::extensions
