// Iterating the matches of an RE2 pattern the way Go's FindAll does: leftmost-first,
// non-overlapping, with "^" matching only at the start of the whole text.
#pragma once

#include <re2/re2.h>

#include <string_view>
#include <vector>

namespace kavrino::feed {

template <class F>
void forEachMatch(const RE2& re, std::string_view text, int groups, F&& onMatch) {
  std::vector<re2::StringPiece> g(groups + 1);
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, g.data(), groups + 1)) break;
    onMatch(static_cast<const re2::StringPiece*>(g.data()));
    size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

}  // namespace kavrino::feed
