/*
 * Text helpers that work on bytes, with UTF-8 decoding where whole characters matter. Trimming and
 * splitting return views into the caller's text, which must stay alive as long as the results; the
 * functions that rewrite text build new strings. Code point handling goes through decodeUTF8,
 * where a length of 0 is taken as an invalid byte.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace kavrino::base {
namespace {

// Length of the Unicode white-space character at s[i], or 0 when there is none.
size_t spaceLenAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // Reading past the end yields 0, which matches none of the bytes tested below, so a truncated
  // sequence is not white space.
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    // Last bytes 80 to 8A are U+2000 to U+200A, and A8, A9 and AF are U+2028, U+2029 and U+202F.
    // U+200B ends in 8B and is not trimmed.
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t spaceLenBefore(std::string_view s, size_t end) {
  // Tries each start whose character could end here and needs the exact length. For a trailing C2
  // A0, length 1 sees a lone A0 and fails, then length 2 matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceLenAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceLenAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceLenBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string trimSpaceCopy(std::string_view s) { return std::string(trimSpace(s)); }

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Empty pieces are kept: "a..b" split at '.' gives "a", "" and "b", and an empty text gives one
// empty piece, so the result is never empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // find would report an empty pattern at every position without start moving on, so the loop
  // would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  for (size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps b >> 4 within 0 to 15; a negative char would index outside the table.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

bool isHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string sanitizeFileComponent(std::string_view s) {
  std::string out(s);
  // Works per byte, so a two-byte character such as é becomes two underscores. Different inputs
  // can therefore give the same name.
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

std::string firstCodePoints(std::string_view s, size_t n) {
  std::string out;
  // n may be npos, so the reservation is capped by the size of the text.
  out.reserve(std::min(s.size(), n));
  for (size_t i = 0; i < s.size() && n > 0; --n) {
    if (size_t len = decodeUTF8(s, i).first; len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // The replacement takes three bytes for one, so the result can outgrow the input. For
      // "a\xFFb" and n = 2 it is "a" followed by U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// No text has npos code points, so the limit does not cut anything off.
std::string toValidUTF8(std::string_view s) { return firstCodePoints(s, std::string_view::npos); }

void appendUTF8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encodeUTF8(cp, bytes));
}

}  // namespace kavrino::base
