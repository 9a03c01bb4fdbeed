#include "internal/vaultmcp/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/path.h"
#include "base/strings.h"

namespace kavrino::vaultmcp {
namespace {

// A UTF-8 character set for towlower_l, independent of the process's own locale.
locale_t utf8Locale() {
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, nullptr)) return l;
    }
    return locale_t{};
  }();
  return loc;
}

// Decodes one UTF-8 character at s[i]; 0 length when the bytes are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}


}  // namespace

std::string lowerText(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return base::toLowerAscii(s);
  locale_t loc = utf8Locale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    if (loc != locale_t{}) r = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc));
    base::appendUTF8(out, r);
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && base::equalFoldAscii(a, b)) return true;
  return lowerText(a) == lowerText(b);
}

std::string relPath(std::string_view basePath, std::string_view targetPath) {
  std::string b = base::cleanPath(basePath);
  std::string t = base::cleanPath(targetPath);
  if (b == t) return ".";
  if (b == ".") b.clear();
  size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (std::string_view(t).substr(t0, ti - t0) != std::string_view(b).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (bi >= bl && ti >= tl) break;
  }
  if (b0 != bl) {
    std::string out = "..";
    for (size_t k = b0; k < bl; ++k) {
      if (b[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out.append(t, t0, std::string::npos);
    }
    return out;
  }
  return t.substr(t0);
}

}  // namespace kavrino::vaultmcp
