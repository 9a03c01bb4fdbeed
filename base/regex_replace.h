// Replacing every match of an RE2 pattern in a large text.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace kavrino::base {

// RE2::GlobalReplace with the same matches, rewrites (\0-\9) and handling of empty matches
// in valid UTF-8, but with the result built in one buffer sized from the text:
// GlobalReplace grows its result an append at a time, and on a text of megabytes the
// regrowth copies and the fresh pages they touch cost more than the matching. Returns the
// number of replacements; the text is left as it was when there are none.
int replaceAllMatches(std::string& text, const re2::RE2& re, std::string_view rewrite);
// The same with the result written to out (its old content replaced, its room reused) when
// there is at least one match; out is untouched otherwise. For passes that take turns
// between two buffers instead of touching fresh memory for every pass.
int replaceAllMatchesInto(std::string_view text, const re2::RE2& re, std::string_view rewrite, std::string& out);

}  // namespace kavrino::base
