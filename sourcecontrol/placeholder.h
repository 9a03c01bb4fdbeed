// The comment a new script's mirror file and baseline start with, and its recognition:
// an agent that writes its code below the placeholder instead of replacing it is treated
// as having replaced it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kavrino::sourcecontrol {

inline constexpr std::string_view newScriptPlaceholderText =
    "-- New script created by Kavrino\n-- Replace this with your code\n";

// The position after the placeholder's two lines (and one more line end when present),
// after an optional UTF-8 byte order mark; -1 when the text does not start with it.
int64_t newScriptPlaceholderPrefixEnd(std::string_view text);
// The code below the placeholder, when there is any that is not blank.
std::pair<std::string, bool> placeholderAboveCode(std::string_view text);
// The code below the placeholder (byte order mark kept) when text has the placeholder
// above code and reference does not; else text unchanged and false.
std::pair<std::string, bool> stripNewScriptPlaceholder(std::string_view text, std::string_view reference);

}  // namespace kavrino::sourcecontrol
