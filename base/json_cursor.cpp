/*
 * Walks JSON text with one pointer that moves forward only, checking the grammar as it goes and
 * either decoding, skipping or building a tree from each value. Callers look with peek, open a
 * container, then alternate nextMember or nextElement with exactly one read or skip, because the
 * separators are consumed by the next-calls and not by the reads. Position, nesting depth and the
 * just-opened flag are shared by these calls. The first failure sticks: it keeps its error, and
 * later calls return false. Tree building is recursive and charges a budget before it allocates,
 * while skipping uses its own small stack of brackets.
 */
#include "base/json_cursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json_object.h"
#include "base/utf8.h"

namespace kavrino::base {
namespace {

// What readJson charges for the parts of a tree, from above: a value's slot in its array
// (16 bytes, and room for the array's growth), a member's pair (48 bytes) held twice while
// its object is put together, plus its place in the object's name index, the heap block
// behind a string or a container value.
constexpr size_t kCursorElementCost = 64;
constexpr size_t kCursorMemberCost = 256;
constexpr size_t kCursorHeapValueCost = 48;

// U+FFFD in UTF-8. The array also holds a terminating NUL, so its user passes the length 3 itself.
constexpr char kCursorReplacement[] = "\xEF\xBF\xBD";

int cursorHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at`; -1 when there is none.
int cursorEscapedUnit(const char* at, const char* end) {
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    const int d = cursorHexDigit(at[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Bytes that decodeString may copy without a closer look. Quotes, backslashes, control characters
// and anything from 0x80 up stop its run.
bool cursorPlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// Where decoded string bytes go: the first `keep` of them are kept, all are counted.
struct JsonCursor::Sink {
  std::string* out;
  size_t keep;
  size_t size = 0;

  // Relies on out being empty when the sink is made. The size test also keeps `keep - out->size()`
  // from wrapping below zero. With keep 4 and a single run "abcdef", out becomes "abcd" and size
  // 6; the cut counts bytes, so it can fall inside a multi-byte character.
  void add(const char* bytes, size_t n) {
    size += n;
    if (out->size() < keep) out->append(bytes, std::min(n, keep - out->size()));
  }
};

// Returns false so that callers can return it directly. The message takes its position from p_,
// which is why scanners working on a local pointer store it in p_ before they call this.
bool JsonCursor::fail(const char* what) {
  if (!failed_) {
    failed_ = true;
    error_ = Error(fmt::format("invalid JSON: {} at byte {}", what, offset()), "json");
  }
  return false;
}

bool JsonCursor::failTooLarge() {
  if (!failed_) {
    failed_ = true;
    error_ = Error("the values it holds would take more memory than its reader may use", "too_large");
  }
  return false;
}

void JsonCursor::skipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

JsonCursor::Kind JsonCursor::peek() {
  if (failed_) return Kind::None;
  skipSpace();
  if (p_ == end_) return Kind::None;
  // Only the first byte decides, so "tree" is reported as Bool here and refused later by literal.
  switch (*p_) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      return *p_ == '-' || (*p_ >= '0' && *p_ <= '9') ? Kind::Number : Kind::None;
  }
}

bool JsonCursor::beginObject() {
  // After an earlier failure peek gives None, so this branch is taken and fail keeps the first
  // error.
  if (peek() != Kind::Object) return fail("expected an object");
  if (depth_ + 1 > kJsonMaxDepth) return fail("exceeded max depth");
  ++depth_;
  ++p_;
  afterOpen_ = true;
  return true;
}

bool JsonCursor::beginArray() {
  if (peek() != Kind::Array) return fail("expected an array");
  if (depth_ + 1 > kJsonMaxDepth) return fail("exceeded max depth");
  ++depth_;
  ++p_;
  afterOpen_ = true;
  return true;
}

// Called before each value, the first included. The flag is cleared here, so one flag serves all
// depths: by the time an inner container closes, it is false again for the outer one. For "[1,2]"
// the first call consumes nothing, the second takes the comma, the third takes the bracket and
// sets more to false. The cursor does not remember which bracket was opened; close must match it.
bool JsonCursor::afterValue(char close, bool& more) {
  skipSpace();
  const bool first = afterOpen_;
  afterOpen_ = false;
  if (p_ != end_ && *p_ == close) {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (p_ == end_ || *p_ != ',') return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    ++p_;
  }
  // A comma directly before the closing bracket is not noticed here. In "[1,]" the following read
  // finds no value and fails.
  more = true;
  return true;
}

bool JsonCursor::beforeName() {
  if (failed_) return false;
  bool more = false;
  // False means either the closing brace or a failure, which only failed() tells apart.
  if (!afterValue('}', more) || !more) return false;
  if (peek() != Kind::String) return fail("expected a member name");
  return true;
}

bool JsonCursor::afterName() {
  skipSpace();
  if (p_ == end_ || *p_ != ':') return fail("expected ':'");
  ++p_;
  return true;
}

bool JsonCursor::nextMember(std::string& name, BuildBudget* budget) {
  return beforeName() && readString(name, budget) && afterName();
}

bool JsonCursor::nextMemberPrefix(std::string& name, size_t keep, size_t& size) {
  return beforeName() && readStringPrefix(name, keep, size) && afterName();
}

bool JsonCursor::nextElement() {
  if (failed_) return false;
  bool more = false;
  return afterValue(']', more) && more;
}

// Expects p_ on the opening quote and moves nothing. It only locates the closing quote; control
// characters and bad escapes are left for decodeString to refuse.
bool JsonCursor::scanStringEnd(const char*& closing, bool& nonAscii) const {
  unsigned char seen = 0;
  for (const char* q = p_ + 1; q < end_; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    seen |= c;
    if (c == '\\') {
      // Steps over the escaped byte, so an escaped quote does not end the string. That byte is
      // missing from seen, which does no harm: decodeString refuses an escape whose second byte is
      // not ASCII.
      if (++q == end_) break;
    } else if (c == '"') {
      closing = q;
      nonAscii = (seen & 0x80) != 0;
      return true;
    }
  }
  return false;
}

bool JsonCursor::decodeString(Sink& sink) {
  const char* p = p_ + 1;
  // Start of the bytes that were accepted but not yet handed to the sink. Each branch that
  // replaces input must flush this run first and then move it past the replaced bytes, or text
  // would be lost or copied twice.
  const char* run = p;
  for (;;) {
    while (p != end_ && cursorPlainByte(static_cast<unsigned char>(*p))) ++p;
    if (p == end_) return fail("unterminated string");
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      sink.add(run, static_cast<size_t>(p - run));
      p_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      const size_t len = decodeUTF8(std::string_view(p, static_cast<size_t>(end_ - p)), 0).first;
      if (len != 0) {
        // A valid sequence stays in the run and is copied with its neighbours.
        p += len;
        continue;
      }
      // Only one byte is passed over, so each invalid byte gets its own replacement. For "a",
      // 0xFF, "b" the sink receives "a", the three replacement bytes, then "b".
      sink.add(run, static_cast<size_t>(p - run));
      sink.add(kCursorReplacement, 3);
      run = ++p;
      continue;
    }
    if (c != '\\') {
      p_ = p;
      return fail("control character in string");
    }
    sink.add(run, static_cast<size_t>(p - run));
    if (end_ - p < 2) {
      p_ = p;
      return fail("unterminated string");
    }
    char one = 0;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        one = p[1];
        break;
      case 'b':
        one = '\b';
        break;
      case 'f':
        one = '\f';
        break;
      case 'n':
        one = '\n';
        break;
      case 'r':
        one = '\r';
        break;
      case 't':
        one = '\t';
        break;
      case 'u': {
        const int unit = cursorEscapedUnit(p, end_);
        if (unit < 0) {
          p_ = p;
          return fail("invalid escape in string");
        }
        char32_t cp = static_cast<char32_t>(unit);
        size_t used = 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = cursorEscapedUnit(p + 6, end_);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            used = 12;
          } else {
            cp = 0xFFFD;  // half a pair: peers write them when they cut a string inside an emoji
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          cp = 0xFFFD;
        }
        char bytes[4];
        sink.add(bytes, encodeUTF8(cp, bytes));
        p += used;
        run = p;
        // Continues the outer loop, bypassing the code for two-byte escapes below the switch.
        continue;
      }
      default:
        p_ = p;
        return fail("invalid escape in string");
    }
    sink.add(&one, 1);
    p += 2;
    run = p;
  }
}

bool JsonCursor::readString(std::string& out, BuildBudget* budget) {
  if (peek() != Kind::String) return fail("expected a string");
  const char* closing = nullptr;
  bool nonAscii = false;
  if (!scanStringEnd(closing, nonAscii)) return fail("unterminated string");
  // Escapes only shrink a text, so the raw length bounds the decoded one, except that an
  // invalid byte grows into the three of U+FFFD.
  const std::string_view raw(p_ + 1, static_cast<size_t>(closing - p_ - 1));
  // Takes the same steps as decodeString, adding two for each byte that will grow from one to
  // three. Raw "a", 0xFF, "b" has 3 bytes and a bound of 5, exactly its decoded size.
  size_t bound = raw.size();
  if (nonAscii && !isValidUTF8(raw)) {
    for (size_t i = 0; i < raw.size();) {
      const size_t len = decodeUTF8(raw, i).first;
      if (len == 0) {
        bound += 2;
        ++i;
      } else {
        i += len;
      }
    }
  }
  // A short text lives inside its string object, which its holder accounts for.
  if (budget != nullptr && bound > 15 && !budget->take(bound + kHeapStringOverhead)) return failTooLarge();
  std::string text;
  // Comes after the charge above, so a refused text allocates nothing here. The bound is no
  // smaller than the decoded text, so the appends do not outgrow the reservation. Decoding into a
  // local leaves out as it was on failure.
  text.reserve(bound);
  Sink sink{&text, std::string::npos};
  if (!decodeString(sink)) return false;
  out = std::move(text);
  return true;
}

bool JsonCursor::readStringPrefix(std::string& out, size_t keep, size_t& size) {
  if (peek() != Kind::String) return fail("expected a string");
  // Unlike readString this decodes straight into out, so a failure can leave a partial prefix
  // there; size is set only on success.
  out.clear();
  Sink sink{&out, keep};
  if (!decodeString(sink)) return false;
  size = sink.size;
  return true;
}

// Expects p_ on the opening quote. It must refuse the same strings as decodeString, so it checks
// control characters and escapes, but passes bytes from 0x80 up and lone surrogates, which
// decoding repairs instead of refusing.
bool JsonCursor::skipString() {
  const char* p = p_ + 1;
  for (;;) {
    while (p != end_ && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    if (p == end_) return fail("unterminated string");
    if (*p == '"') {
      p_ = p + 1;
      return true;
    }
    if (*p != '\\') {
      p_ = p;
      return fail("control character in string");
    }
    if (end_ - p < 2) {
      p_ = p;
      return fail("unterminated string");
    }
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        if (cursorEscapedUnit(p, end_) < 0) {
          p_ = p;
          return fail("invalid escape in string");
        }
        p += 6;
        break;
      default:
        p_ = p;
        return fail("invalid escape in string");
    }
  }
}

bool JsonCursor::skipNumber() {
  const char* q = p_;
  auto digits = [&] {
    const char* start = q;
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
    return q != start;
  };
  if (q != end_ && *q == '-') ++q;
  // A leading zero stands alone. For "01" the number ends after the 0, and the 1 is refused by
  // whatever looks for a separator or the end of the text.
  if (q != end_ && *q == '0') {
    ++q;
  } else if (!digits()) {
    p_ = q;
    return fail("invalid number");
  }
  if (q != end_ && *q == '.') {
    ++q;
    if (!digits()) {
      p_ = q;
      return fail("invalid number");
    }
  }
  bool exponent = false;
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    exponent = true;
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (!digits()) {
      p_ = q;
      return fail("invalid number");
    }
  }
  // A number past the range of a double is refused, as parseJson refuses it; only an
  // exponent or some three hundred digits can get there.
  constexpr std::ptrdiff_t kFiniteDigits = 300;
  if ((exponent || q - p_ > kFiniteDigits) && !std::isfinite(doubleOf(std::string_view(p_, static_cast<size_t>(q - p_))))) {
    // p_ has not moved yet, so the error names the start of the number. "1e400" is refused here,
    // while "1e-400" passes because it rounds to a finite value near zero.
    return fail("number overflow");
  }
  p_ = q;
  return true;
}

bool JsonCursor::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    return fail("invalid literal");
  }
  // What follows the word is not examined: in "nullx" the x is left for the next call to refuse.
  p_ += word.size();
  return true;
}

bool JsonCursor::readNumber(std::string_view& token) {
  if (peek() != Kind::Number) return fail("expected a number");
  const char* start = p_;
  if (!skipNumber()) return false;
  // A view into the cursor's text, valid only as long as that text is.
  token = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonCursor::readBool(bool& out) {
  if (peek() != Kind::Bool) return fail("expected true or false");
  // Set before the whole word is checked, so out means something only when true is returned.
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

bool JsonCursor::readNull() {
  if (peek() != Kind::Null) return fail("expected null");
  return literal("null");
}

// Works without recursion: each open container costs one byte in open, and depth_ stays untouched.
// For [1,{"a":2}] open goes from "]" to "]}" and back to "]", and the skip ends when it is empty.
bool JsonCursor::skipValue() {
  if (failed_) return false;
  // The closing brackets of what this skip has opened, innermost last.
  std::string open;
  auto memberName = [&] {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return fail("expected a member name");
    if (!skipString()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    return true;
  };
  for (;;) {
    skipSpace();
    if (p_ == end_) return fail("expected a value");
    const char c = *p_;
    if (c == '{' || c == '[') {
      // Adds the levels the caller has opened to those of this skip, so skipping meets the same
      // limit as reading.
      if (depth_ + static_cast<int>(open.size()) + 1 > kJsonMaxDepth) return fail("exceeded max depth");
      ++p_;
      skipSpace();
      const char close = c == '{' ? '}' : ']';
      if (p_ == end_ || *p_ != close) {
        open.push_back(close);
        // The outer loop reads only values, so an object's name and colon must be consumed before
        // going round again.
        if (c == '{' && !memberName()) return false;
        continue;
      }
      // An empty container was not pushed; it counts as a finished value and goes on to the
      // closing loop.
      ++p_;
    } else if (c == '"') {
      if (!skipString()) return false;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!skipNumber()) return false;
    } else {
      return fail("expected a value");
    }
    // A value ended: close every container it completes.
    for (;;) {
      if (open.empty()) return true;
      skipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        if (open.back() == '}' && !memberName()) return false;
        break;
      }
      if (p_ == end_ || *p_ != open.back()) return fail("expected ',' or a closing bracket");
      ++p_;
      open.pop_back();
    }
  }
}

bool JsonCursor::readJson(Json& out, BuildBudget& budget) {
  // Built aside, so out keeps its old value when the read fails partway.
  Json value;
  if (!readJsonAt(value, budget)) return false;
  out = std::move(value);
  return true;
}

// Recurses once per nesting level, with beginArray and beginObject holding it to kJsonMaxDepth.
// Null, boolean and number values charge nothing themselves; the slot that holds them was charged
// by the enclosing container.
bool JsonCursor::readJsonAt(Json& out, BuildBudget& budget) {
  switch (peek()) {
    case Kind::Null:
      out = nullptr;
      return readNull();
    case Kind::Bool: {
      bool b = false;
      if (!readBool(b)) return false;
      out = b;
      return true;
    }
    case Kind::Number: {
      std::string_view token;
      if (!readNumber(token)) return false;
      out = numberOf(token);
      return true;
    }
    case Kind::String: {
      // Pays for the block behind the value, and readString then adds the text. A plain 100-byte
      // string in an array costs 64 + 48 + 100 + 24 = 236 bytes in all.
      if (!budget.take(kCursorHeapValueCost)) return failTooLarge();
      std::string text;
      if (!readString(text, &budget)) return false;
      out = std::move(text);
      return true;
    }
    case Kind::Array: {
      if (!budget.take(kCursorHeapValueCost)) return failTooLarge();
      if (!beginArray()) return false;
      Json array(Json::value_t::array);
      auto& items = array.get_ref<Json::array_t&>();
      while (nextElement()) {
        if (!budget.take(kCursorElementCost)) return failTooLarge();
        items.emplace_back();
        // The reference to the last slot stays valid because the nested call fills only that slot
        // and does not grow items.
        if (!readJsonAt(items.back(), budget)) return false;
      }
      // The loop also ends on a failure, so without this test a broken array would be returned as
      // a complete one.
      if (failed_) return false;
      out = std::move(array);
      return true;
    }
    case Kind::Object: {
      if (!budget.take(kCursorHeapValueCost)) return failTooLarge();
      if (!beginObject()) return false;
      std::vector<std::pair<std::string, Json>> members;
      std::string name;
      // The name's own heap block is charged as it is read, before it is allocated.
      while (nextMember(name, &budget)) {
        if (!budget.take(kCursorMemberCost)) return failTooLarge();
        // name is left moved-from, which is fine because the next nextMember assigns it anew.
        members.emplace_back(std::move(name), Json());
        if (!readJsonAt(members.back().second, budget)) return false;
      }
      if (failed_) return false;
      out = objectOfMembers(members.data(), members.size());
      return true;
    }
    default:
      return fail("expected a value");
  }
}

// Scans the whole array on a copy, so neither the position nor a failure reaches this cursor. An
// empty array also gives 0, so the result cannot serve as an error test.
size_t JsonCursor::arrayLength() const {
  JsonCursor probe = *this;
  if (probe.peek() != Kind::Array || !probe.beginArray()) return 0;
  size_t n = 0;
  while (probe.nextElement()) {
    if (!probe.skipValue()) return 0;
    ++n;
  }
  return probe.failed() ? 0 : n;
}

bool JsonCursor::finish() {
  if (failed_) return false;
  skipSpace();
  if (p_ != end_) return fail("unexpected text after the value");
  return true;
}

std::optional<int64_t> JsonCursor::int64Of(std::string_view token) {
  // "1e3" and "2.0" are refused although their values are whole. Without this test from_chars
  // would stop at the letter or point, and the end check below would refuse them too.
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  const auto [at, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || at != token.data() + token.size()) return std::nullopt;
  return v;
}

double JsonCursor::doubleOf(std::string_view token) {
  double d = 0;
  const auto [at, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  // On this error from_chars leaves d unchanged and does not tell too large from too small. strtod
  // does: infinity for "1e400", a value at or near zero for "1e-400". It needs a terminated
  // string, hence the copy.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(token).c_str(), nullptr);
  return d;
}

// Integers that do not fit fall through to a double: "18446744073709551615" stays unsigned, while
// one more becomes floating point. "-0" takes the signed branch and becomes the integer 0.
Json JsonCursor::numberOf(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const char* end = token.data() + token.size();
    if (token.starts_with('-')) {
      int64_t v = 0;
      const auto [at, ec] = std::from_chars(token.data(), end, v);
      if (ec == std::errc() && at == end) return Json(static_cast<Json::number_integer_t>(v));
    } else {
      uint64_t v = 0;
      const auto [at, ec] = std::from_chars(token.data(), end, v);
      if (ec == std::errc() && at == end) return Json(static_cast<Json::number_unsigned_t>(v));
    }
  }
  return Json(doubleOf(token));
}

Result<Json> parseJsonWithin(std::string_view text) {
  JsonCursor c(text);
  BuildBudget budget = BuildBudget::forMessage(text.size());
  Json out;
  // finish runs only after a complete value, so text left after it is refused even though the tree
  // was already built.
  if (!c.readJson(out, budget) || !c.finish()) return fail(c.error());
  return out;
}

}  // namespace kavrino::base
