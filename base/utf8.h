// Decoding of one UTF-8 sequence, for the text helpers that walk code points, and checking
// of UTF-8 that arrives in pieces.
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

// Writes cp as UTF-8 into out (room for four bytes); the number of bytes written.
size_t encodeUTF8(char32_t cp, char* out);

// True when every byte of s belongs to a sequence decodeUTF8 takes; checked without a copy.
bool isValidUTF8(std::string_view s);

// Checks UTF-8 text that arrives in pieces (the frames of a message), where a sequence may
// be split between two pieces. It fails at the first byte that no well-formed text can
// go on with: an overlong form, a surrogate or a code point past U+10FFFF already at its
// second byte, so a peer's text is refused before the rest of it is read.
class UTF8Validator {
 public:
  // False from the first wrong byte on, for this and every later piece.
  bool feed(std::string_view piece);
  // True when all that was fed is valid and ends on a whole sequence.
  bool complete() const { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  unsigned char need_ = 0;                 // continuation bytes still due
  unsigned char low_ = 0x80, high_ = 0xBF;  // range of the next continuation byte
};

// Lower case by Unicode's simple mappings, whatever the process locale; bytes that start
// no well-formed sequence are kept as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace kavrino::base
