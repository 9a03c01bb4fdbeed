/*
 * Builds the result of a regex replacement piece by piece: the text between matches is copied,
 * each match is expanded through the rewrite, and the tail follows. The in-place function runs
 * this on a local buffer and swaps it in only when something was replaced.
 */
#include "base/regex_replace.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/utf8.h"

namespace kavrino::base {

int replaceAllMatchesInto(std::string_view text, const RE2& re, std::string_view rewrite, std::string& out) {
  constexpr int kMaxGroups = 10;  // \0 to \9
  // Group 0 is the whole match, so a rewrite using \2 needs three. One naming a group the pattern
  // lacks returns 0 with out untouched.
  const int groups = re.MaxSubmatch(re2::StringPiece(rewrite.data(), rewrite.size())) + 1;
  if (groups > kMaxGroups || groups > 1 + re.NumberOfCapturingGroups()) return 0;
  re2::StringPiece vec[kMaxGroups];
  const re2::StringPiece input(text.data(), text.size());
  const re2::StringPiece with(rewrite.data(), rewrite.size());
  const bool utf8 = re.options().encoding() == RE2::Options::EncodingUTF8;
  size_t p = 0;  // the text before p is in out once a match was replaced
  const char* lastEnd = nullptr;
  int count = 0;
  bool started = false;
  while (p <= text.size()) {
    if (!re.Match(input, p, text.size(), RE2::UNANCHORED, vec, groups)) break;
    const size_t start = static_cast<size_t>(vec[0].data() - text.data());
    if (!started) {
      started = true;
      out.clear();
      if (out.capacity() < text.size()) out.reserve(text.size() + text.size() / 8 + 16);
    }
    out.append(text.substr(p, start - p));
    // With a* and "-" on "baaac", the empty match at 4 touches the end of "aaa", so "c" is kept
    // and the result is "-b-c-".
    if (vec[0].empty() && vec[0].data() == lastEnd) {
      // No empty match right where the last one ended: one character is kept and the
      // search goes on after it.
      if (p >= text.size()) break;
      size_t n = utf8 ? decodeUTF8(text, p).first : 1;
      // An invalid byte decodes to length 0; stepping one byte keeps the loop moving.
      if (n == 0) n = 1;
      out.append(text.substr(p, n));
      p += n;
      continue;
    }
    re.Rewrite(&out, with, vec, groups);
    p = start + vec[0].size();
    lastEnd = vec[0].data() + vec[0].size();
    ++count;
  }
  if (count == 0) return 0;
  if (p < text.size()) out.append(text.substr(p));
  return count;
}

int replaceAllMatches(std::string& text, const RE2& re, std::string_view rewrite) {
  std::string out;
  const int count = replaceAllMatchesInto(text, re, rewrite, out);
  if (count > 0) text.swap(out);
  return count;
}

}  // namespace kavrino::base
