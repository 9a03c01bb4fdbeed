// UTF-8 helpers for the skill texts: limits count code points, not bytes.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::extensions {

// Bytes of the well-formed sequence at s[i]; 1 for a byte that starts none.
size_t utf8SequenceLength(std::string_view s, size_t i);
// The code point at s[i]; U+FFFD for a byte that starts no well-formed sequence.
char32_t decodeUTF8At(std::string_view s, size_t i);
// Bytes taken by the first n code points of s.
size_t utf8PrefixBytes(std::string_view s, size_t n);
// Lower case by Unicode's simple mappings (invalid bytes kept).
std::string lowerUnicode(std::string_view s);

}  // namespace kavrino::extensions
