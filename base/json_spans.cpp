/*
 * Finds where a JSON value or string ends in a text and decodes strings on request, building no
 * tree. Two scanners sit behind the public functions, picked by rules.trusting: a state machine
 * that checks the grammar byte by byte, and a looser one that only balances brackets and pairs
 * quotes. Both take and return indices into the caller's text and stop at the first error.
 * Decoding is a separate step that checks little itself, so it relies on the validating scan
 * having gone over the escapes first.
 */
#include "base/json_spans.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/word_bytes.h"

namespace kavrino::base {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool spansIsDigit(char c) { return c >= '0' && c <= '9'; }

// The single quote is the one printable character escaped here; a double quote stands bare between
// single quotes. Bytes outside printable ASCII are shown in hex, so a newline reads as '\x0a'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

// Returns -1 for a byte that is no hex digit, which scanString uses as its check.
int spansHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a run of plain string characters: the quote, the backslash and control
// characters. Most of a chat or an agent's output is such runs, so they are skipped by one
// table look-up per byte.
constexpr std::array<bool, 256> kScanStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The stop set of kScanStop, asked of a whole word at once. skipPlainString hands both to the same
// skip, so a byte added to one has to be added to the other.
bool wordHasScanStop(uint64_t x) {
  using namespace wordbytes;
  return hasByteBelow(x, 0x20) || hasByte(x, '"') || hasByte(x, '\\');
}

size_t skipPlainString(std::string_view s, size_t i) { return wordbytes::skipPlain<wordHasScanStop>(s, i, kScanStop); }

// s[i] == '"'; returns the index after the closing quote.
Result<size_t> scanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    i = skipPlainString(s, i);
    if (i >= s.size()) break;
    char c = s[i];
    if (c == '"') return i + 1;
    // The cast matters where char is signed: the byte 0xC3 would otherwise be negative and be
    // refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20) return fail(jsonCharError(c, "in string literal"));
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the last byte is a cut text, not a bad escape, so it falls through to the end
    // error.
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    if (e == 'u') {
      for (size_t k = 2; k < 6; ++k) {
        if (i + k >= s.size()) return fail(jsonEndError());
        if (spansHexValue(s[i + k]) < 0) return fail(jsonCharError(s[i + k], "in \\u hexadecimal character escape"));
      }
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return fail(jsonCharError(e, "in string escape code"));
    }
  }
  return fail(jsonEndError());
}

// Expects s[i] to be a minus sign or a digit. It stops at the first byte that cannot continue the
// number and leaves judging that byte to the caller.
Result<size_t> scanNumber(std::string_view s, size_t i) {
  if (s[i] == '-') {
    ++i;
    if (i >= s.size()) return fail(jsonEndError());
    if (!spansIsDigit(s[i])) return fail(jsonCharError(s[i], "in numeric literal"));
  }
  // Nothing may follow a leading zero but a fraction or an exponent. For "[01]" this returns index
  // 2, and the state machine then refuses the 1 as "after array element".
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && spansIsDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size()) return fail(jsonEndError());
    if (!spansIsDigit(s[i])) return fail(jsonCharError(s[i], "after decimal point in numeric literal"));
    while (i < s.size() && spansIsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return fail(jsonEndError());
    if (!spansIsDigit(s[i])) return fail(jsonCharError(s[i], "in exponent of numeric literal"));
    while (i < s.size() && spansIsDigit(s[i])) ++i;
  }
  return i;
}

// The end is tested before each byte, so "tru" reports the end of input while "trux" reports 'x'
// and the 'e' that was expected.
Result<size_t> scanLiteral(std::string_view s, size_t i, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return fail(jsonEndError());
    if (s[i + k] != word[k]) {
      return fail(jsonCharError(s[i + k], fmt::format("in literal {} (expecting {})", word, quoteChar(word[k]))));
    }
  }
  return i + word.size();
}

// The kinds of the containers open around the scan, innermost last. Most texts nest a few
// levels, which fit without an allocation.
class OpenContainers {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // After a push, size_ counts the new entry, hence <= here and > in pop, against < in push. The
  // 64th entry is still inline; the 65th is the first in more_. Neither back nor pop may be called
  // while empty.
  char back() const { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }
  void push(char c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      more_.push_back(c);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) more_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 64;
  // Left uninitialised, since only entries below size_ are read.
  char inline_[kInline];
  std::vector<char> more_;
  size_t size_ = 0;
};

// Runs as a loop over an explicit stack of open brackets, so nesting costs no recursion. Each
// round skips blanks, looks at one byte and acts by state. The span leaves out leading blanks, and
// whatever follows the value is not looked at.
Result<JsonSpan> scanValidatingValue(std::string_view s, size_t pos, size_t maxDepth) {
  // The two First states exist so that a closing bracket is taken right after the opening one but
  // not after a comma: "[]" passes, while "[1,]" goes from the comma to Value and fails at the
  // bracket.
  enum class State { Value, FirstKeyOrEnd, Key, Colon, CommaOrEnd, FirstValueOrEnd };
  OpenContainers open;
  size_t i = skipJsonSpace(s, pos);
  if (i >= s.size()) return fail(jsonEndError());
  const size_t begin = i;
  State state = State::Value;
  for (;;) {
    i = skipJsonSpace(s, i);
    // Running out of text is an error in every state, because a finished outermost value has
    // already returned below.
    if (i >= s.size()) return fail(jsonEndError());
    char c = s[i];
    // Set when a scalar or a closing bracket completes a value, so both share the step after the
    // switch.
    bool valueDone = false;
    switch (state) {
      case State::FirstValueOrEnd:
        if (c == ']') {
          open.pop();
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case State::Value: {
        Result<size_t> next = i;
        if (c == '{' || c == '[') {
          // Tested before the push, so maxDepth counts the containers open at once: with 2,
          // "[[1]]" passes and "[[[" fails at its third bracket.
          if (open.size() >= maxDepth) return fail("exceeded max depth");
          open.push(c);
          ++i;
          state = c == '{' ? State::FirstKeyOrEnd : State::FirstValueOrEnd;
          continue;
        }
        if (c == '"') {
          next = scanString(s, i);
        } else if (c == '-' || spansIsDigit(c)) {
          next = scanNumber(s, i);
        } else if (c == 't') {
          next = scanLiteral(s, i, "true");
        } else if (c == 'f') {
          next = scanLiteral(s, i, "false");
        } else if (c == 'n') {
          next = scanLiteral(s, i, "null");
        } else {
          return fail(jsonCharError(c, "looking for beginning of value"));
        }
        if (!next) return fail(next.error());
        i = *next;
        valueDone = true;
        break;
      }
      case State::FirstKeyOrEnd:
        if (c == '}') {
          open.pop();
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case State::Key: {
        if (c != '"') return fail(jsonCharError(c, "looking for beginning of object key string"));
        auto next = scanString(s, i);
        if (!next) return fail(next.error());
        i = *next;
        state = State::Colon;
        continue;
      }
      case State::Colon:
        if (c != ':') return fail(jsonCharError(c, "after object key"));
        ++i;
        state = State::Value;
        continue;
      case State::CommaOrEnd: {
        // The stack cannot be empty here, as this state is entered only after a value that ended
        // inside a container.
        char top = open.back();
        if (c == ',') {
          ++i;
          state = top == '{' ? State::Key : State::Value;
          continue;
        }
        if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
          open.pop();
          ++i;
          valueDone = true;
          break;
        }
        return fail(jsonCharError(c, top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
    if (valueDone) {
      // With nothing open, the value just finished is the one asked for; otherwise it was a member
      // or an element, and a comma or the matching bracket must come next.
      if (open.empty()) return JsonSpan{begin, i};
      state = State::CommaOrEnd;
    }
  }
}

// The trusting rules: a string runs to the first quote after an even number of
// backslashes.
Result<size_t> trustingString(std::string_view data, size_t i) {
  const size_t open = i;
  size_t from = i + 1;
  while (from < data.size()) {
    const void* hit = std::memchr(data.data() + from, '"', data.size() - from);
    if (hit == nullptr) break;
    size_t q = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    size_t backslashes = 0;
    // The count stops at the opening quote, so backslashes before the string play no part. In
    // "a\"b" the inner quote follows one backslash and the search goes on; in "a\\" the last quote
    // follows two and ends the string.
    for (size_t k = q; k > open + 1 && data[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    from = q + 1;
  }
  return fail(jsonEndError());
}

// Bytes the trusting bracket walk stops at.
constexpr std::array<bool, 256> kTrustingStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"[]{}")) t[c] = true;
  return t;
}();

Result<JsonSpan> trustingValue(std::string_view data, size_t pos) {
  const size_t i = skipJsonSpace(data, pos);
  if (i >= data.size()) return fail(jsonEndError());
  const char first = data[i];
  if (first == '"') {
    auto end = trustingString(data, i);
    if (!end) return fail(end.error());
    return JsonSpan{i, *end};
  }
  if (first == '[' || first == '{') {
    // The first byte opens a bracket, so depth is at least 1 before a closing one is met. In
    // {"a":[1,"]"]} depth goes to 1, then 2; the quoted bracket is skipped, the next one brings it
    // back to 1, and the brace at index 12 returns the span 0 to 13.
    int depth = 0;
    size_t j = i;
    const size_t n = data.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    while (j < n) {
      while (j < n && !kTrustingStructural[p[j]]) ++j;
      if (j >= n) break;
      const char c = data[j];
      if (c == '"') {
        auto after = trustingString(data, j);
        if (!after) return fail(after.error());
        j = *after;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else {
        if (depth == 1) return JsonSpan{i, j + 1};
        --depth;
      }
      ++j;
    }
    return fail(jsonEndError());
  }
  // The end of the text ends such a value as well, so "12" alone gives the span 0 to 2.
  size_t j = i;
  while (j < data.size()) {
    const char c = data[j];
    if (isJsonSpace(c) || c == ',' || c == ']' || c == '}') break;
    ++j;
  }
  // Nothing was taken, so the first byte is itself a comma or a closing bracket where a value
  // should start.
  if (j == i) return fail(jsonCharError(first, "looking for beginning of value"));
  return JsonSpan{i, j};
}

// Needs four readable bytes that are hex digits: the -1 of spansHexValue is not caught here.
uint32_t spansHex4(const char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(spansHexValue(p[k]));
  return v;
}

void appendRun(std::string& out, std::string_view run, InvalidUTF8 invalidUTF8) {
  if (invalidUTF8 == InvalidUTF8::Keep) {
    out.append(run);
    return;
  }
  size_t i = 0;
  while (i < run.size()) {
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced and
    // the next is tried afresh, so two 0xFF bytes give two replacement characters.
    size_t n = decodeUTF8(run, i).first;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(run.substr(i, n));
      i += n;
    }
  }
}

}  // namespace

Error jsonCharError(char c, std::string_view context) {
  return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error jsonEndError() { return Error(std::string(kUnexpectedEnd)); }

Result<size_t> scanJsonString(std::string_view s, size_t i, JsonSpanRules rules) {
  return rules.trusting ? trustingString(s, i) : scanString(s, i);
}

Result<JsonSpan> scanJsonValue(std::string_view s, size_t pos, JsonSpanRules rules) {
  return rules.trusting ? trustingValue(s, pos) : scanValidatingValue(s, pos, rules.maxDepth);
}

std::string decodeJsonString(std::string_view quoted, InvalidUTF8 invalidUTF8) {
  std::string out;
  // Fewer than two bytes cannot hold both quotes, and the pointers below would cross.
  if (quoted.size() < 2) return out;
  const char* p = quoted.data() + 1;
  const char* e = quoted.data() + quoted.size() - 1;
  // Enough for a checked string under Keep, since each escape decodes to fewer bytes than it is
  // written in. Replace can outgrow it, as one bad byte becomes three, and the string then
  // reallocates.
  out.reserve(e - p);
  while (p < e) {
    const char* run = p;
    // Jumps from backslash to backslash, so the text between escapes is copied as whole runs.
    // Splitting there cannot cut a UTF-8 sequence, whose later bytes are never ASCII.
    const void* slash = std::memchr(p, '\\', e - p);
    p = slash ? static_cast<const char*>(slash) : e;
    appendRun(out, std::string_view(run, p - run), invalidUTF8);
    if (p >= e) break;
    ++p;  // backslash
    // In a string that passed the validating scan, a backslash is always followed by its escape
    // letter before the closing quote.
    char c = *p++;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (e - p < 4) {  // only a text scanned under the trusting rules ends so
          out += "\xEF\xBF\xBD";
          p = e;
          break;
        }
        uint32_t cp = spansHex4(p);
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with a following low one.
          if (e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            uint32_t low = spansHex4(p + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
              appendUTF8(out, cp);
              break;
            }
          }
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate reached here had no high one before it, as a proper pair is consumed
          // whole above.
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        break;
      }
      default: out += c; break;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace kavrino::base
