#include "feed/text.h"

#include <cstring>

#include "base/strings.h"

namespace kavrino::feed {

size_t utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) { ++i; continue; }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t utf8CutBefore(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string_view trimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80 && isSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && isSpaceByte(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) return s;
  return base::trimSpace(s);  // a Unicode space may stand at an end
}

std::string trimmed(std::string_view s) { return std::string(trimView(s)); }

namespace {
// The sets are a few bytes long: a loop beats a call to memchr.
inline bool inSet(char c, std::string_view set) {
  for (char x : set) {
    if (x == c) return true;
  }
  return false;
}
}  // namespace

std::string_view trimLeftChars(std::string_view s, std::string_view set) {
  while (!s.empty() && inSet(s.front(), set)) s.remove_prefix(1);
  return s;
}
std::string_view trimRightChars(std::string_view s, std::string_view set) {
  while (!s.empty() && inSet(s.back(), set)) s.remove_suffix(1);
  return s;
}
std::string_view trimChars(std::string_view s, std::string_view set) { return trimRightChars(trimLeftChars(s, set), set); }
namespace {
// Byte by byte: the prefixes and suffixes are a few bytes long, too short for a call.
inline bool sameBytes(const char* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && sameBytes(s.data(), prefix) ? s.substr(prefix.size()) : s;
}
std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && sameBytes(s.data() + s.size() - suffix.size(), suffix)
             ? s.substr(0, s.size() - suffix.size())
             : s;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

namespace {
inline char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

size_t findFoldAscii(std::string_view s, std::string_view part) {
  if (part.empty()) return 0;
  if (part.size() > s.size()) return std::string_view::npos;
  const char first = lowerByte(part[0]);
  const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
  auto rest = [&](size_t i) {
    for (size_t k = 1; k < part.size(); ++k) {
      if (lowerByte(s[i + k]) != lowerByte(part[k])) return false;
    }
    return true;
  };
  const size_t last = s.size() - part.size();
  if (first == firstUpper) {
    // A first byte without case: let memchr find the candidates.
    for (size_t i = 0; i <= last;) {
      const void* hit = std::memchr(s.data() + i, first, last + 1 - i);
      if (hit == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
      if (rest(i)) return i;
      ++i;
    }
    return std::string_view::npos;
  }
  for (size_t i = 0; i <= last; ++i) {
    if (s[i] != first && s[i] != firstUpper) continue;
    if (rest(i)) return i;
  }
  return std::string_view::npos;
}

size_t rfindFoldAscii(std::string_view s, std::string_view part) {
  if (part.size() > s.size()) return std::string_view::npos;
  for (size_t i = s.size() - part.size() + 1; i-- > 0;) {
    size_t k = 0;
    while (k < part.size() && lowerByte(s[i + k]) == lowerByte(part[k])) ++k;
    if (k == part.size()) return i;
  }
  return std::string_view::npos;
}

size_t FoldHash::operator()(std::string_view s) const {
  // Eight bytes a step: the path sets of long commands hash thousands of paths.
  constexpr uint64_t kMul = 0xff51afd7ed558ccdull;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ lowerAscii8(w)) * kMul;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ lowerAscii8(w)) * kMul;
    h ^= h >> 32;
  }
  return static_cast<size_t>(h);
}

bool FoldEq::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y && lowerAscii8(x) != lowerAscii8(y)) return false;
  }
  for (; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> whiteFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpaceByte(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpaceByte(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace kavrino::feed
