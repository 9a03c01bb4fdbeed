// Decoding of one UTF-8 sequence, for the text helpers that walk code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavrino::base {

// (length, code point) of the well-formed UTF-8 sequence at s[i]; (0, 0) when none starts
// there (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or cut
// short by the end of s).
std::pair<size_t, char32_t> decodeUTF8(std::string_view s, size_t i);

// True when every byte of s belongs to a sequence decodeUTF8 takes; checked without a copy.
bool isValidUTF8(std::string_view s);

// Lower case by Unicode's simple mappings, whatever the process locale; bytes that start
// no well-formed sequence are kept as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace kavrino::base
