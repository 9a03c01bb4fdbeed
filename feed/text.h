// Small text tools shared by the feed's files: byte-safe UTF-8 cuts, Go-style trims and
// field splits. Internal to the feed module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::feed {

// Length of the valid UTF-8 sequence at s[i], 0 when the bytes there are not one.
size_t utf8SeqLen(std::string_view s, size_t i);
// Removes every byte that does not belong to a valid UTF-8 sequence.
std::string dropInvalidUTF8(std::string_view s);
// The largest cut <= n that does not fall inside a multi-byte character.
size_t utf8CutBefore(std::string_view s, size_t n);

std::string trimmed(std::string_view s);
// base::trimSpace with a fast path for texts whose ends are ASCII (the common case).
std::string_view trimView(std::string_view s);
// Removes every leading and trailing byte that occurs in set, like Go's strings.Trim.
std::string_view trimChars(std::string_view s, std::string_view set);
std::string_view trimLeftChars(std::string_view s, std::string_view set);
std::string_view trimRightChars(std::string_view s, std::string_view set);
std::string_view trimPrefix(std::string_view s, std::string_view prefix);
std::string_view trimSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Splits at runs of white space; no empty fields.
std::vector<std::string_view> whiteFields(std::string_view s);
bool isSpaceByte(char c);
// The first position of part in s, comparing ASCII letters without regard to case.
size_t findFoldAscii(std::string_view s, std::string_view part);

// Eight bytes lower-cased at once (ASCII letters only; other bytes unchanged).
inline uint64_t lowerAscii8(uint64_t w) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t low7 = w & ~kHigh;
  uint64_t atLeastA = low7 + 0x3f3f3f3f3f3f3f3full;   // high bit set where byte >= 'A'
  uint64_t aboveZ = low7 + 0x2525252525252525ull;     // high bit set where byte > 'Z'
  uint64_t upper = atLeastA & ~aboveZ & ~w & kHigh;   // and the byte itself is ASCII
  return w | (upper >> 2);
}

// The last position of part in s without regard to ASCII case; npos when absent.
size_t rfindFoldAscii(std::string_view s, std::string_view part);

// Hashing and equality of texts without regard to ASCII case, for sets of views.
struct FoldHash {
  size_t operator()(std::string_view s) const;
};
struct FoldEq {
  bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace kavrino::feed
