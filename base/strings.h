// Small text helpers shared by every module. ASCII rules unless the name says otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrino::base {

// Removes leading and trailing white space as Go's strings.TrimSpace does for ASCII
// (space, \t, \n, \v, \f, \r) plus the Unicode spaces U+0085, U+00A0 and U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+1680.
std::string_view trimSpace(std::string_view s);
std::string trimSpaceCopy(std::string_view s);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);

// Every occurrence of from, left to right, without rescanning replaced text; an empty
// from leaves the text as it is.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Lower-case hexadecimal of raw bytes.
std::string hexEncode(std::string_view bytes);
// True when every character is a hexadecimal digit (either case) and the text is not empty.
bool isHex(std::string_view s);

// Replaces every character that is not an ASCII letter, digit, '-' or '_' by '_', so a
// chat identifier can be placed in a file name.
std::string sanitizeFileComponent(std::string_view s);

// Replaces invalid UTF-8 sequences by U+FFFD, one per invalid byte, like Go.
std::string toValidUTF8(std::string_view s);

// The first n code points of s (all of s when shorter); an invalid byte counts as one
// code point and becomes U+FFFD, as a conversion to code points does.
std::string firstCodePoints(std::string_view s, size_t n);

// Appends the UTF-8 encoding of the code point cp (at most U+10FFFF) to out.
void appendUTF8(std::string& out, char32_t cp);

}  // namespace kavrino::base
