/*
 * Decodes, validates, encodes and lower-cases UTF-8. isValidUTF8 and lowerUnicode step through a
 * string by the length decodeUTF8 returns, where 0 means malformed. UTF8Validator enforces the
 * same rules without decoding, as a state machine that survives a split between feed calls, so a
 * change to the accepted ranges must be made in both.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

#include "base/strings.h"

namespace kavrino::base {

std::pair<size_t, char32_t> decodeUTF8(std::string_view s, size_t i) {
  if (i >= s.size()) return {0, 0};
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c};
  size_t n = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Two-byte forms need no check here, since leads C0 and C1 were already refused. E0 80 AF is
  // refused because it yields 0x2F, below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {n, cp};
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t width = decodeUTF8(s, i).first;
    if (width == 0) return false;
    i += width;
  }
  return true;
}

bool UTF8Validator::feed(std::string_view piece) {
  if (!ok_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  while (p < end) {
    // Messages of many megabytes are mostly ASCII: eight bytes at a time between sequences.
    if (need_ == 0) {
      // Runs only between sequences, because an ASCII byte inside one must fail. A word with a
      // high bit set is left unconsumed for the byte steps below.
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
      if (p == end) break;
    }
    unsigned char c = *p++;
    if (need_ > 0) {
      if (c < low_ || c > high_) return ok_ = false;
      --need_;
      // A narrowed range applies to the second byte only, so a lead byte sets just the bound that
      // differs from 80..BF.
      low_ = 0x80;
      high_ = 0xBF;
      continue;
    }
    if (c < 0x80) continue;
    // The second byte's range is what rules out overlong forms (E0, F0), surrogates (ED)
    // and code points past U+10FFFF (F4); C0, C1 and F5..FF never start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need_ = 2;
      if (c == 0xE0) low_ = 0xA0;
      if (c == 0xED) high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need_ = 3;
      if (c == 0xF0) low_ = 0x90;
      if (c == 0xF4) high_ = 0x8F;
    } else {
      return ok_ = false;
    }
  }
  return true;
}

namespace {

locale_t utf8CaseLocale() {
  // Made once and kept for the life of the process. If none of these locales exists the result is
  // null, and lowerUnicode then changes ASCII letters only.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return l;
    }
    return locale_t{};
  }();
  return loc;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    auto [n, cp] = decodeUTF8(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (locale_t loc = utf8CaseLocale(); loc != locale_t{}) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    }
    // The lowered form may differ in length from the original (U+023A takes two bytes, its lower
    // case U+2C65 three), so i advances by the input's n.
    appendUTF8(out, cp);
    i += n;
  }
  return out;
}

// cp is not checked: a surrogate would come out as three bytes that decodeUTF8 refuses.
size_t encodeUTF8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace kavrino::base
