/*
 * Compares names without regard to case and works out relative paths from the text alone, without
 * looking at the disk. equalFold builds on lowerText, and relPath steps through both cleaned paths
 * until they differ.
 */
#include "internal/vaultmcp/text.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavrino::vaultmcp {

std::string lowerText(std::string_view s) {
  // Most names are ASCII; they skip the per-character decoding.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::lowerUnicode(s);
  }
  return base::toLowerAscii(s);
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
    // Whole elements are compared, so "/vault2" is not taken to lie inside "/vault".
    if (std::string_view(t).substr(t0, ti - t0) != std::string_view(b).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (bi >= bl && ti >= tl) break;
  }
  if (b0 != bl) {
    // From "/a/b/c" to "/a/d" the loop stops with b0 = 3; "b/c" gives two "..", and the result is
    // "../../d".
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
