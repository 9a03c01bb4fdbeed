#include "storage/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/json_spans.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/word_bytes.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;

bool isSpace(char c) { return base::isJsonSpace(c); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string characters for the writer: the quote, the
// backslash, control characters and what it escapes or checks as UTF-8. A chat is mostly
// such runs, so they are skipped by one table look-up per byte.
struct StopTables {
  bool write[256] = {};
  constexpr StopTables() {
    for (int c = 0; c < 256; ++c) {
      write[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr StopTables kStop;

using base::wordbytes::hasByte;
using base::wordbytes::hasByteBelow;
using base::wordbytes::kHighs;
using base::wordbytes::kOnes;
using base::wordbytes::skipPlain;
using base::wordbytes::zeroBytes;

bool wordHasWriteStop(uint64_t x) {
  return (x & kHighs) != 0 || hasByteBelow(x, 0x20) || hasByte(x, '"') || hasByte(x, '\\') || hasByte(x, '<') ||
         hasByte(x, '>') || hasByte(x, '&');
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t utf8SequenceLength(std::string_view s, size_t i) { return base::decodeUTF8(s, i).first; }

// Decodes a string literal that the scanner accepted, quotes included; bytes that are not
// UTF-8 become U+FFFD, as a stored document with stray bytes is read.
std::string decodeString(std::string_view lit) { return base::decodeJsonString(lit, base::InvalidUTF8::Replace); }

}  // namespace

Result<JsonSpan> scanJsonValue(std::string_view s, size_t pos) { return base::scanJsonValue(s, pos); }

const RawMember* ScannedJson::find(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

JsonKind jsonKindOf(std::string_view raw) {
  switch (raw.empty() ? 'n' : raw[0]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    default: return JsonKind::Number;
  }
}

std::string_view jsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
    case JsonKind::String: return "string";
    case JsonKind::Number: return "number";
    case JsonKind::Bool: return "bool";
    case JsonKind::Null: return "null";
  }
  return "null";
}

Result<ScannedJson> scanJsonDocument(std::string_view s) {
  ScannedJson doc;
  size_t i = base::skipJsonSpace(s, 0);
  if (i >= s.size()) return fail(base::jsonEndError());
  if (s[i] != '{') {
    auto span = base::scanJsonValue(s, i);
    if (!span) return fail(span.error());
    i = span->end;
    doc.kind = jsonKindOf(s.substr(span->begin));
  } else {
    // One pass over the top-level object: each member's value is validated as it is
    // located, so a large document is read once.
    doc.kind = JsonKind::Object;
    auto end = base::forEachJsonMember(s, i, {}, [&](std::string_view key, std::string_view value) {
      bool plain = key.find('\\') == std::string_view::npos &&
                   std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      doc.members.push_back({plain ? std::string(key.substr(1, key.size() - 2)) : decodeString(key), value});
      return true;
    });
    if (!end) return fail(end.error());
    i = *end;
  }
  size_t after = base::skipJsonSpace(s, i);
  if (after < s.size()) return fail(base::jsonCharError(s[after], "after top-level value"));
  return doc;
}

Result<std::optional<uint64_t>> rawUint64(std::string_view raw) {
  JsonKind kind = jsonKindOf(raw);
  if (kind == JsonKind::Null) return std::nullopt;
  if (kind != JsonKind::Number) return fail(Error(std::string(jsonKindName(kind))));
  uint64_t v = 0;
  for (char c : raw) {
    if (!isDigit(c)) return fail(Error("number " + std::string(raw)));
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail(Error("number " + std::string(raw)));
    v = v * 10 + d;
  }
  return v;
}

Result<std::optional<std::string>> rawString(std::string_view raw) {
  JsonKind kind = jsonKindOf(raw);
  if (kind == JsonKind::Null) return std::nullopt;
  if (kind != JsonKind::String) return fail(Error(std::string(jsonKindName(kind))));
  return decodeString(raw);
}

namespace {

// Writes a string's characters under the reply's escaping rules.
void appendStringBody(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back('\\');
      out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
      ++i;
      continue;
    }
    if (c == '<' || c == '>' || c == '&' || c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      // Plain ASCII runs are copied in one piece.
      size_t end = skipPlain<wordHasWriteStop>(s, i + 1, kStop.write);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

// Where compacting a valid document may change something inside a string: a quote, an
// escape, what the reply escapes and the bytes checked as UTF-8. Outside strings it is at
// a quote and at white space.
struct CompactStops {
  bool inside[256] = {};
  constexpr CompactStops() {
    for (int c = 0; c < 256; ++c) inside[c] = c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
};
constexpr CompactStops kCompactStops;

// The stops of kCompactStops.inside in a word, as the high bit of their bytes. The lowest
// bit set is exact (bits above it may be set by a borrow), and on a little-endian machine
// the lowest byte is the first in the text: so it tells where the first stop is.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t insideStops(uint64_t x) {
  return (x & kHighs) | zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\')) | zeroBytes(x ^ (kOnes * '<')) |
         zeroBytes(x ^ (kOnes * '>')) | zeroBytes(x ^ (kOnes * '&'));
}

// A step of the compactor writes at most this far past the point where its output must
// end (a word of plain text is stored whole and only its plain part kept), so a buffer
// needs this much room past that point.
constexpr size_t kStepSlack = 8;

// Compacted text into a buffer, up to `end`.
struct BufferOut {
  char* at;
  char* end;
  size_t room() const { return at < end ? static_cast<size_t>(end - at) : 0; }
  void word(uint64_t w, size_t keep) {
    std::memcpy(at, &w, sizeof w);
    at += keep;
  }
  void put(const char* p, size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
  void edited() {}
  void escaped() {}
};

// Only the size of the compacted text, and whether it differs from the text.
struct CountOut {
  size_t bytes = 0;
  bool changed = false;  // some text was dropped or rewritten
  size_t room() const { return SIZE_MAX; }
  void word(uint64_t, size_t keep) { bytes += keep; }
  void put(const char*, size_t n) { bytes += n; }
  void edited() {
    changed = true;
    rewritten = true;
  }
  void escaped() { changed = true; }
  bool rewritten = false;  // changed beyond <, > and & escaped
};

// Writes the stop inside a string at s[i] (one of <, > and & or the first byte of a
// character outside ASCII) under the reply's rules; returns where the text goes on.
template <class Out>
size_t writeStringStop(Out& out, std::string_view s, size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const auto c = static_cast<unsigned char>(p[i]);
  if (c < 0x80) {
    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.escaped();
    out.put(escaped, sizeof escaped);
    return i + 1;
  }
  const size_t len = utf8SequenceLength(s, i);
  if (len == 0) {
    out.edited();
    out.put("\\ufffd", 6);
    return i + 1;
  }
  if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(p[i + 2]) == 0xA8 || static_cast<unsigned char>(p[i + 2]) == 0xA9)) {
    // Line and paragraph separators break JavaScript string literals.
    out.edited();
    out.put(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    return i + 3;
  }
  out.put(p + i, len);
  return i + len;
}

#if defined(__SSE2__)
// A block of 64 bytes as bit sets, bit k standing for byte k.
struct CompactBlock {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t blank = 0;    // white space
  uint64_t escaped = 0;  // <, > and &
  uint64_t high = 0;     // bytes of characters outside ASCII
};

CompactBlock classifyBlock(const char* p) {
  CompactBlock b;
  const auto set = [](char c) { return _mm_set1_epi8(c); };
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto bits = [&](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
    };
    const auto is = [&](char c) { return _mm_cmpeq_epi8(v, set(c)); };
    b.quote |= bits(is('"'));
    b.backslash |= bits(is('\\'));
    b.blank |= bits(_mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r'))));
    b.escaped |= bits(_mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&')));
    b.high |= bits(v);
  }
  return b;
}

// Bit k: an odd number of bits set at or below k.
constexpr uint64_t prefixXor(uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

// The most a block writes: every byte escaped, and a character that runs past its end.
constexpr size_t kBlockRoom = 6 * 64 + kStepSlack;
// A block cut shorter than this by an escape is left to the byte steps, as text full of
// escapes would cost a look at 64 bytes for a few.
constexpr size_t kShortestBlock = 16;

// Compacts the next 64 bytes, or those before the first backslash in them, from i; the
// caller makes sure they exist and that the output has kBlockRoom. Without a backslash in
// them every quote is one that opens or closes a string, so which bytes lie inside a
// string follows from the quotes before them, and only the bytes that compacting changes
// are looked at one by one. Returns i when the block would be too short.
template <class Out>
size_t compactBlock(Out& out, std::string_view s, size_t i, bool& inString) {
  const char* p = s.data() + i;
  const CompactBlock b = classifyBlock(p);
  const size_t len = b.backslash == 0 ? 64 : static_cast<size_t>(std::countr_zero(b.backslash));
  if (len < kShortestBlock) return i;
  const uint64_t within = len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
  const uint64_t quote = b.quote & within;
  // For a byte that is not a quote: inside a string.
  const uint64_t inside = inString ? ~prefixXor(quote) : prefixXor(quote);
  uint64_t stops = (((b.escaped | b.high) & inside) | (b.blank & ~inside)) & ~quote & within;
  size_t pos = 0;  // bytes of the block written or passed over
  while (stops != 0) {
    const auto k = static_cast<size_t>(std::countr_zero(stops));
    if (k > pos) out.put(p + pos, k - pos);
    if ((inside >> k) & 1) {
      pos = writeStringStop(out, s, i + k) - i;
    } else {
      out.edited();
      pos = k + 1;
    }
    // A character outside ASCII takes its continuation bytes with it.
    stops &= pos >= 64 ? 0 : ~((uint64_t{1} << pos) - 1);
  }
  if (len > pos) out.put(p + pos, len - pos);
  if (std::popcount(quote) % 2 == 1) inString = !inString;
  return i + std::max(pos, len);
}
#endif

// Compacts s from i until the output has no room left or s ends; returns where it stopped.
// inString carries the state from one call to the next. Text goes 64 bytes at a time where
// the processor allows, else a word at a time inside strings (a chat is mostly short
// strings with a stop every few bytes); the first stop in a word is found in one step.
template <class Out>
size_t compactInto(Out& out, std::string_view s, size_t i, bool& inString) {
  const char* p = s.data();
  const size_t n = s.size();
  [[maybe_unused]] size_t noBlockBefore = 0;  // an escape close ahead: bytes go one step at a time
  while (i < n && out.room() > 0) {
#if defined(__SSE2__)
    if (i >= noBlockBefore && i + 64 <= n && out.room() >= kBlockRoom) {
      const size_t next = compactBlock(out, s, i, inString);
      if (next != i) {
        i = next;
        continue;
      }
      noBlockBefore = i + kShortestBlock;
    }
#endif
    if (!inString) {
      // Punctuation, numbers and literals are short: a byte at a time.
      const char c = p[i];
      if (c == '"') inString = true;
      if (isSpace(c)) {
        out.edited();
      } else {
        out.put(p + i, 1);
      }
      ++i;
      continue;
    }
    if (i + 8 <= n && out.room() >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      const uint64_t stops = insideStops(word);
      const size_t plain = stops == 0 ? 8 : static_cast<size_t>(std::countr_zero(stops)) / 8;
      out.word(word, plain);
      i += plain;
      if (plain == 8) continue;
    } else if (!kCompactStops.inside[static_cast<unsigned char>(p[i])]) {
      out.put(p + i, 1);
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      inString = false;
      out.put(p + i, 1);
      ++i;
    } else if (c == '\\') {
      // An escape already written is kept as it is.
      const size_t k = std::min<size_t>(2, n - i);
      out.put(p + i, k);
      i += k;
    } else {
      i = writeStringStop(out, s, i);
    }
  }
  return i;
}

}  // namespace

void JsonCompactor::appendTo(std::string& out, size_t limit) {
  if (escapesOnly_) return appendEscapes(out, limit);
  while (!done() && out.size() < limit) {
    const size_t start = out.size();
    // Up to the limit, or without one about as far as the rest of the text (compacting
    // seldom makes a text longer; when it does, the next round goes on).
    const size_t goal = std::min(limit - start, std::max<size_t>(text_.size() - pos_, 64));
    out.resize_and_overwrite(start + goal + kStepSlack, [&](char* p, size_t) {
      BufferOut to{p + start, p + start + goal};
      pos_ = compactInto(to, text_, pos_, inString_);
      return static_cast<size_t>(to.at - p);
    });
  }
}

JsonCompactor::JsonCompactor(std::string_view validJson, const CompactJsonForm* known)
    : text_(validJson), escapesOnly_(known != nullptr && known->escapesOnly) {}

namespace {

// What <, > and & become in the reply: six bytes each.
void writeReplyEscape(char* o, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  const char escaped[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
  std::memcpy(o, escaped, sizeof escaped);
}

}  // namespace

void JsonCompactor::appendEscapes(std::string& out, size_t limit) {
  // An escape writes six bytes, and a block sixteen before it is known where the first
  // escape falls: a round goes on while that much room is left.
  constexpr size_t kBlockRoom = 16 + 6;
  while (!done() && out.size() < limit) {
    if (out.capacity() - out.size() < 2 * kBlockRoom) {
      out.reserve(std::max(out.capacity() * 2, out.size() + 4 * kBlockRoom));
    }
    const size_t start = out.size();
    out.resize_and_overwrite(out.capacity(), [&](char* base, size_t n) {
      const char* p = text_.data() + pos_;
      const char* const end = text_.data() + text_.size();
      char* o = base + start;
      char* const stopAt = base + std::min(limit, n);
      char* const bufEnd = base + n;
      while (p < end && o < stopAt) {
#if defined(__SSE2__)
        if (end - p >= 16 && stopAt - o >= 16 && bufEnd - o >= static_cast<ptrdiff_t>(kBlockRoom)) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
          const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&'))));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
          if (stops == 0) {
            p += 16;
            o += 16;
            continue;
          }
          const auto k = static_cast<size_t>(std::countr_zero(stops));
          writeReplyEscape(o + k, p[k]);
          p += k + 1;
          o += k + 6;
          continue;
        }
#endif
        if (bufEnd - o < 6) break;
        const char c = *p++;
        if (c == '<' || c == '>' || c == '&') {
          writeReplyEscape(o, c);
          o += 6;
        } else {
          *o++ = c;
        }
      }
      pos_ = static_cast<size_t>(p - text_.data());
      return static_cast<size_t>(o - base);
    });
  }
}

size_t compactJsonSize(std::string_view validJson) { return compactJsonForm(validJson).size; }

CompactJsonForm compactJsonForm(std::string_view validJson) {
  CountOut out;
  bool inString = false;
  compactInto(out, validJson, 0, inString);
  return {out.bytes, !out.changed, out.changed && !out.rewritten};
}

void appendCompactJson(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + kStepSlack);
  JsonCompactor(s).appendTo(out, SIZE_MAX);
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendStringBody(out, text);
  out.push_back('"');
}

void JsonObjectWriter::key(std::string_view name) {
  if (!empty_) out_.push_back(',');
  empty_ = false;
  appendJsonString(out_, name);
  out_.push_back(':');
}

void JsonObjectWriter::reserve(size_t bytes) { out_.reserve(bytes); }

JsonObjectWriter& JsonObjectWriter::str(std::string_view name, std::string_view value) {
  key(name);
  appendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::uint(std::string_view name, uint64_t value) {
  key(name);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view name, int64_t value) {
  key(name);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  appendCompactJson(out_, json);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::strings(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  out_.push_back('[');
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out_.push_back(',');
    appendJsonString(out_, values[k]);
  }
  out_.push_back(']');
  return *this;
}

std::string JsonObjectWriter::takeBeforeValue(std::string_view name) {
  key(name);
  std::string before = std::move(out_);
  out_.clear();
  return before;
}

std::string JsonObjectWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace kavrino::storage
