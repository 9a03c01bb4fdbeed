// Eight bytes at a time: exact tests of a 64-bit word for a byte of a given value or
// below a given value, and the skip of a run of plain bytes built on them. Text scanners
// use them to pass over long runs of characters that need no attention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kavrino::base::wordbytes {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of every zero byte of y, and possibly of bytes above the lowest one (a
// borrow); the lowest bit set is exact.
constexpr uint64_t zeroBytes(uint64_t y) { return (y - kOnes) & ~y & kHighs; }
constexpr bool hasZeroByte(uint64_t x) { return zeroBytes(x) != 0; }
constexpr bool hasByte(uint64_t x, unsigned char c) { return hasZeroByte(x ^ (kOnes * c)); }
// Exact for n <= 0x80.
constexpr bool hasByteBelow(uint64_t x, unsigned char n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }

// Where the run of bytes that are not stops ends, from i: whole words while WordHasStop
// finds none in them, then byte by byte through the table.
template <bool (*WordHasStop)(uint64_t), class Table>
size_t skipPlain(std::string_view s, size_t i, const Table& stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (WordHasStop(word)) break;
    i += 8;
  }
  while (i < n && !stop[p[i]]) ++i;
  return i;
}

}  // namespace kavrino::base::wordbytes
