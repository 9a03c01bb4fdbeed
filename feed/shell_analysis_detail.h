// Helpers that the shell command readers (shell_analysis.cpp) and their working forms
// (shell_scan.cpp) share. Internal to the feed module; pure, any task.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace kavrino::feed::shell_detail {

// A single-dash flag and its value (quoted or one field), case-insensitive.
const re2::RE2& flagValuePattern();

// s without blanks around it and without one pair of matching outer quotes.
std::string_view stripOuterQuotesView(std::string_view s);

// The last element, as Go's filepath.Base: trailing slashes ignored, "." for empty.
std::string_view lastElement(std::string_view p);

}  // namespace kavrino::feed::shell_detail
