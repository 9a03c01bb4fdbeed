#include "storage/json_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

Error badChar(char c, std::string_view context) { return Error("invalid character " + quoteChar(c) + " " + std::string(context)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a run of plain string characters: for the scanner, the quote, the
// backslash and control characters; for the writer also what it escapes or checks as
// UTF-8. A chat is mostly such runs, so they are skipped by one table look-up per byte.
struct StopTables {
  bool scan[256] = {};
  bool write[256] = {};
  constexpr StopTables() {
    for (int c = 0; c < 256; ++c) {
      scan[c] = c < 0x20 || c == '"' || c == '\\';
      write[c] = scan[c] || c >= 0x80 || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr StopTables kStop;

// Eight bytes at a time (the exact "has a byte below n" and "has a zero byte" word tests),
// then byte by byte through the table to find where the run ends.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr bool hasZeroByte(uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; }
constexpr bool hasByte(uint64_t x, unsigned char c) { return hasZeroByte(x ^ (kOnes * c)); }
constexpr bool hasByteBelow(uint64_t x, unsigned char n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }

bool wordHasScanStop(uint64_t x) { return hasByteBelow(x, 0x20) || hasByte(x, '"') || hasByte(x, '\\'); }
bool wordHasWriteStop(uint64_t x) {
  return (x & kHighs) != 0 || wordHasScanStop(x) || hasByte(x, '<') || hasByte(x, '>') || hasByte(x, '&');
}

template <bool (*WordHasStop)(uint64_t)>
size_t skipPlain(std::string_view s, size_t i, const bool (&stop)[256]) {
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

// s[i] == '"'; returns the index after the closing quote.
Result<size_t> scanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    i = skipPlain<wordHasScanStop>(s, i, kStop.scan);
    if (i >= s.size()) break;
    char c = s[i];
    if (c == '"') return i + 1;
    if (static_cast<unsigned char>(c) < 0x20) return fail(badChar(c, "in string literal"));
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    if (e == 'u') {
      for (size_t k = 2; k < 6; ++k) {
        if (i + k >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
        if (hexValue(s[i + k]) < 0) return fail(badChar(s[i + k], "in \\u hexadecimal character escape"));
      }
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return fail(badChar(e, "in string escape code"));
    }
  }
  return fail(Error(std::string(kUnexpectedEnd)));
}

Result<size_t> scanNumber(std::string_view s, size_t i) {
  if (s[i] == '-') {
    ++i;
    if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
    if (!isDigit(s[i])) return fail(badChar(s[i], "in numeric literal"));
  }
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
    if (!isDigit(s[i])) return fail(badChar(s[i], "after decimal point in numeric literal"));
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
    if (!isDigit(s[i])) return fail(badChar(s[i], "in exponent of numeric literal"));
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i;
}

Result<size_t> scanLiteral(std::string_view s, size_t i, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
    if (s[i + k] != word[k]) {
      return fail(badChar(s[i + k], fmt::format("in literal {} (expecting {})", word, quoteChar(word[k]))));
    }
  }
  return i + word.size();
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t utf8SequenceLength(std::string_view s, size_t i) { return base::decodeUTF8(s, i).first; }

uint32_t hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hexValue(s[i + k]));
  return v;
}

// Decodes a string literal that the scanner accepted, quotes included.
std::string decodeString(std::string_view lit) {
  std::string out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          uint32_t lo = hex4(s, i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        base::appendUTF8(out, cp);
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return out;
}

}  // namespace

Result<JsonSpan> scanJsonValue(std::string_view s, size_t pos) {
  enum class State { Value, FirstKeyOrEnd, Key, Colon, CommaOrEnd, FirstValueOrEnd };
  // Containers are tracked on a heap stack so deep nesting cannot exhaust the call stack.
  std::vector<char> open;
  size_t i = skipSpace(s, pos);
  if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
  const size_t begin = i;
  State state = State::Value;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
    char c = s[i];
    bool valueDone = false;
    switch (state) {
      case State::FirstValueOrEnd:
        if (c == ']') {
          open.pop_back();
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case State::Value: {
        Result<size_t> next = i;
        if (c == '{') {
          open.push_back('{');
          ++i;
          state = State::FirstKeyOrEnd;
          continue;
        }
        if (c == '[') {
          open.push_back('[');
          ++i;
          state = State::FirstValueOrEnd;
          continue;
        }
        if (c == '"') {
          next = scanString(s, i);
        } else if (c == '-' || isDigit(c)) {
          next = scanNumber(s, i);
        } else if (c == 't') {
          next = scanLiteral(s, i, "true");
        } else if (c == 'f') {
          next = scanLiteral(s, i, "false");
        } else if (c == 'n') {
          next = scanLiteral(s, i, "null");
        } else {
          return fail(badChar(c, "looking for beginning of value"));
        }
        if (!next) return fail(next.error());
        i = *next;
        valueDone = true;
        break;
      }
      case State::FirstKeyOrEnd:
        if (c == '}') {
          open.pop_back();
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case State::Key: {
        if (c != '"') return fail(badChar(c, "looking for beginning of object key string"));
        auto next = scanString(s, i);
        if (!next) return fail(next.error());
        i = *next;
        state = State::Colon;
        continue;
      }
      case State::Colon:
        if (c != ':') return fail(badChar(c, "after object key"));
        ++i;
        state = State::Value;
        continue;
      case State::CommaOrEnd: {
        char top = open.back();
        if (c == ',') {
          ++i;
          state = top == '{' ? State::Key : State::Value;
          continue;
        }
        if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
          open.pop_back();
          ++i;
          valueDone = true;
          break;
        }
        return fail(badChar(c, top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
    if (valueDone) {
      if (open.empty()) return JsonSpan{begin, i};
      state = State::CommaOrEnd;
    }
  }
}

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
  size_t i = skipSpace(s, 0);
  if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
  if (s[i] != '{') {
    auto span = scanJsonValue(s, i);
    if (!span) return fail(span.error());
    i = span->end;
    doc.kind = jsonKindOf(s.substr(span->begin));
  } else {
    // One pass over the top-level object: each member's value is validated as it is
    // located, so a large document is read once.
    doc.kind = JsonKind::Object;
    i = skipSpace(s, i + 1);
    bool first = true;
    for (;;) {
      if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
      if (first && s[i] == '}') break;
      if (s[i] != '"') return fail(badChar(s[i], "looking for beginning of object key string"));
      auto keyEnd = scanString(s, i);
      if (!keyEnd) return fail(keyEnd.error());
      std::string_view key = s.substr(i, *keyEnd - i);
      i = skipSpace(s, *keyEnd);
      if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
      if (s[i] != ':') return fail(badChar(s[i], "after object key"));
      auto value = scanJsonValue(s, i + 1);
      if (!value) return fail(value.error());
      bool plain = key.find('\\') == std::string_view::npos &&
                   std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      doc.members.push_back({plain ? std::string(key.substr(1, key.size() - 2)) : decodeString(key),
                             s.substr(value->begin, value->end - value->begin)});
      i = skipSpace(s, value->end);
      if (i >= s.size()) return fail(Error(std::string(kUnexpectedEnd)));
      if (s[i] == '}') break;
      if (s[i] != ',') return fail(badChar(s[i], "after object key:value pair"));
      i = skipSpace(s, i + 1);
      first = false;
    }
    ++i;
  }
  size_t after = skipSpace(s, i);
  if (after < s.size()) return fail(badChar(s[after], "after top-level value"));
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

// Where compacting a valid document may change something: outside strings at a quote and
// at white space, inside them at a quote, an escape, what the reply escapes and the bytes
// checked as UTF-8. Everything between is copied as it is, a run at a time.
struct CompactStops {
  bool outside[256] = {};
  bool inside[256] = {};
  constexpr CompactStops() {
    for (int c = 0; c < 256; ++c) {
      outside[c] = c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
      inside[c] = c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    }
  }
};
constexpr CompactStops kCompactStops;

// Below 0x21 catches the four white space bytes (and control bytes, which a valid document
// has none of outside strings).
bool wordHasOutsideStop(uint64_t x) { return hasByteBelow(x, 0x21) || hasByte(x, '"'); }
bool wordHasInsideStop(uint64_t x) {
  return (x & kHighs) != 0 || hasByte(x, '"') || hasByte(x, '\\') || hasByte(x, '<') || hasByte(x, '>') ||
         hasByte(x, '&');
}

struct AppendSink {
  std::string& out;
  void add(std::string_view text) { out.append(text); }
  size_t size() const { return out.size(); }
};

struct CountSink {
  size_t bytes = 0;
  void add(std::string_view text) { bytes += text.size(); }
  size_t size() const { return bytes; }
};

// Compacts s from i until the sink holds at least `limit` bytes or s ends; returns where it
// stopped. inString carries the state from one call to the next.
template <class Sink>
size_t compactSome(Sink& sink, std::string_view s, size_t i, bool& inString, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = s.size();
  size_t run = i;  // [run, i) is copied as it is
  auto edit = [&](std::string_view replacement, size_t skipped) {
    if (i > run) sink.add(s.substr(run, i - run));
    sink.add(replacement);
    i += skipped;
    run = i;
  };
  while (i < n) {
    const size_t made = sink.size() + (i - run);
    if (made >= limit) break;
    // A run is looked at no further than the output may grow, so a long string written in
    // pieces is not scanned again for every piece.
    const std::string_view upTo = limit - made < n - i ? s.substr(0, i + (limit - made)) : s;
    if (!inString) {
      i = skipPlain<wordHasOutsideStop>(upTo, i, kCompactStops.outside);
      if (i >= upTo.size()) continue;
      if (s[i] == '"') {
        inString = true;
        ++i;
        continue;
      }
      size_t end = i;
      while (end < n && isSpace(s[end])) ++end;
      edit({}, end - i);
      continue;
    }
    i = skipPlain<wordHasInsideStop>(upTo, i, kCompactStops.inside);
    if (i >= upTo.size()) continue;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      i += 2;  // an escape already written is kept as it is
    } else if (c < 0x80) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      edit({escaped, sizeof escaped}, 1);
    } else if (size_t len = utf8SequenceLength(s, i); len == 0) {
      edit("\\ufffd", 1);
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // Line and paragraph separators break JavaScript string literals.
      edit(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 3);
    } else {
      i += len;
    }
  }
  if (i > run) sink.add(s.substr(run, i - run));
  return i;
}

}  // namespace

void JsonCompactor::appendTo(std::string& out, size_t limit) {
  AppendSink sink{out};
  pos_ = compactSome(sink, text_, pos_, inString_, limit);
}

size_t compactJsonSize(std::string_view validJson) {
  CountSink sink;
  bool inString = false;
  compactSome(sink, validJson, 0, inString, SIZE_MAX);
  return sink.bytes;
}

void appendCompactJson(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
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
