#include "base/json_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/utf8.h"

namespace kavrino::base {
namespace json_index_detail {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Node {
  uint32_t begin;  // first byte of the value
  uint32_t end;    // one past its last byte
  uint32_t next;   // the node after this value and everything inside it
  Kind kind;
  bool escaped;  // a string with an escape sequence
};

// Values in document order; an object's children alternate name and value.
struct Tape {
  std::string_view text;
  std::string repaired;  // the text, when it needed repair
  std::vector<Node> nodes;
};

}  // namespace json_index_detail

namespace {

using json_index_detail::Kind;
using json_index_detail::Node;
using json_index_detail::Tape;

// The code unit of the four hex digits at p; -1 when they are not.
int tapeHexUnit(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Where the next escaped surrogate that is not half of a pair starts at or after from (its
// backslash), by the escapes as parseJson's repair reads them; npos when there is none.
size_t nextLoneSurrogate(std::string_view s, size_t from) {
  auto unitAt = [&](size_t i) { return i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' ? tapeHexUnit(s.data() + i + 2) : -1; };
  for (size_t i = s.find('\\', from); i != std::string_view::npos && i < s.size(); i = s.find('\\', i)) {
    const int unit = unitAt(i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = unitAt(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    return i;
  }
  return std::string_view::npos;
}

// One pass over the text that records every value. Untrusted, it takes only what it can
// check by itself: any doubt (invalid UTF-8, a lone escaped surrogate, a number the
// double conversion cannot settle, a leading byte order mark, an error) makes it give up,
// and parseJson then decides. Trusted, it reads a text parseJson has already taken.
class TapeScanner {
 public:
  TapeScanner(Tape& tape, bool trusted, BuildBudget& budget)
      : tape_(tape),
        base_(tape.text.data()),
        p_(base_),
        end_(base_ + tape.text.size()),
        trusted_(trusted),
        budget_(budget) {}

  // The last run stopped because its nodes would not fit the budget.
  bool tooLarge() const { return tooLarge_; }

  bool run() {
    tape_.nodes.clear();
    if (trusted_ && end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    skipWhite();
    bool needValue = true;
    for (;;) {
      if (needValue) {
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '{' || c == '[') {
          if (open_.size() == kMaxDepth || !room()) return false;
          open_.push_back(push(c == '{' ? Kind::Object : Kind::Array));
          ++p_;
          skipWhite();
          if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            close();
            needValue = false;
          } else if (c == '{' && !name()) {
            return false;
          }
          continue;
        }
        if (!scalar()) return false;
        needValue = false;
        continue;
      }
      skipWhite();
      if (open_.empty()) return p_ == end_;
      if (p_ == end_) return false;
      const Kind container = tape_.nodes[open_.back()].kind;
      if (*p_ == ',') {
        ++p_;
        skipWhite();
        if (container == Kind::Object && !name()) return false;
        needValue = true;
        continue;
      }
      if (*p_ != (container == Kind::Object ? '}' : ']')) return false;
      ++p_;
      close();
    }
  }

 private:
  // parseJson refuses deeper texts.
  static constexpr size_t kMaxDepth = 1000;

  // Room for one more node. The vector grows by steps the budget pays for, its old block
  // counted as well while the nodes are copied out of it.
  bool room() {
    auto& nodes = tape_.nodes;
    if (nodes.size() < nodes.capacity()) return true;
    const size_t had = nodes.capacity();
    for (const size_t want : {std::max<size_t>(2 * had, 64), had + std::max<size_t>(had / 8, 64)}) {
      BuildBudget whileCopied = budget_;
      if (!whileCopied.take(want * sizeof(Node))) continue;
      budget_.take((want - had) * sizeof(Node));
      nodes.reserve(want);
      return true;
    }
    tooLarge_ = true;
    return false;
  }

  // After room().
  uint32_t push(Kind kind) {
    tape_.nodes.push_back(Node{offset(), 0, 0, kind, false});
    return static_cast<uint32_t>(tape_.nodes.size() - 1);
  }
  void finish(uint32_t node) {
    tape_.nodes[node].end = offset();
    tape_.nodes[node].next = static_cast<uint32_t>(tape_.nodes.size());
  }
  void close() {
    finish(open_.back());
    open_.pop_back();
  }
  uint32_t offset() const { return static_cast<uint32_t>(p_ - base_); }

  void skipWhite() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word, Kind kind) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    if (!room()) return false;
    const uint32_t node = push(kind);
    p_ += word.size();
    finish(node);
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return literal("true", Kind::Bool);
      case 'f':
        return literal("false", Kind::Bool);
      case 'n':
        return literal("null", Kind::Null);
      default:
        return number();
    }
  }

  // A member's name, the colon and the white space up to its value.
  bool name() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipWhite();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipWhite();
    return true;
  }

  bool digits() {
    const char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // The library refuses a number that overflows a double; one that underflows it takes.
    // Both are left to it.
    if (!trusted_ && (!integer || p_ - start > 18)) {
      double value = 0;
      const auto [at, ec] = std::from_chars(start, p_, value);
      if (ec != std::errc() || at != p_ || !std::isfinite(value)) return false;
    }
    if (!room()) return false;
    tape_.nodes.push_back(Node{static_cast<uint32_t>(start - base_), offset(), 0, Kind::Number, false});
    tape_.nodes.back().next = static_cast<uint32_t>(tape_.nodes.size());
    return true;
  }

  // Eight string bytes at once: true when one of them is a quote, a backslash, a control
  // character or part of a multi-byte sequence, so the plain run ends there.
  static bool plainRunEnds(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return (hasZeroByte(w ^ (kOnes * '"')) | hasZeroByte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs) |
            (w & kHighs)) != 0;
  }

  // p_ on the backslash.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6) return false;
    const int unit = tapeHexUnit(p_ + 2);
    if (unit < 0) return false;
    p_ += 6;
    if (unit < 0xD800 || unit > 0xDFFF) return true;
    // Only whole pairs: the repair of lone halves is parseJson's.
    if (unit > 0xDBFF || end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    const int low = tapeHexUnit(p_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    return true;
  }

  bool string() {
    if (!room()) return false;
    const uint32_t node = push(Kind::String);
    ++p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (plainRunEnds(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        tape_.nodes[node].escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80 || trusted_) {
        ++p_;
      } else {
        const size_t width = decodeUTF8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0).first;
        if (width == 0) return false;
        p_ += width;
      }
    }
    ++p_;
    finish(node);
    return true;
  }

  Tape& tape_;
  const char* const base_;
  const char* p_;
  const char* const end_;
  const bool trusted_;
  BuildBudget& budget_;
  bool tooLarge_ = false;
  std::vector<uint32_t> open_;  // the containers not closed yet
};

// The text as parseJson reads it (each byte that starts no well-formed UTF-8 sequence, and
// each escaped surrogate that is not half of a pair, replaced by U+FFFD), made in one block
// of exactly its size; invalidBytes is the count of the former.
std::string repairedJsonText(std::string_view text, size_t invalidBytes) {
  std::string out;
  out.reserve(text.size() + 2 * invalidBytes);
  if (invalidBytes == 0) {
    out.assign(text);
  } else {
    for (size_t i = 0; i < text.size();) {
      size_t run = i;
      while (run < text.size()) {
        const size_t len = decodeUTF8(text, run).first;
        if (len == 0) break;
        run += len;
      }
      out.append(text.substr(i, run - i));
      if (run == text.size()) break;
      out.append("\xEF\xBF\xBD");
      i = run + 1;
    }
  }
  // "\uD800" and "\uFFFD" are of one length: the lone halves are overwritten in place.
  for (size_t at = nextLoneSurrogate(out, 0); at != std::string::npos; at = nextLoneSurrogate(out, at + 6)) {
    out.replace(at + 2, 4, "fffd");
  }
  return out;
}

size_t invalidUTF8Bytes(std::string_view text) {
  if (isValidUTF8(text)) return 0;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = decodeUTF8(text, i).first;
    count += len == 0 ? 1 : 0;
    i += len == 0 ? 1 : len;
  }
  return count;
}

Error indexTooLarge() {
  return Error("the values it holds would take more memory than its reader may use", "too_large");
}

}  // namespace

Result<JsonIndex> JsonIndex::build(std::string_view text) {
  BuildBudget budget = BuildBudget::forMessage(text.size());
  return build(text, budget);
}

Result<JsonIndex> JsonIndex::build(std::string_view text, BuildBudget& budget) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return fail(Error("invalid JSON: the text is 4 GiB or more", "json"));
  }
  auto tape = std::make_unique<Tape>();
  tape->text = text;
  {
    TapeScanner scan(*tape, false, budget);
    if (scan.run()) return JsonIndex(std::move(tape));
    if (scan.tooLarge()) return fail(indexTooLarge());
  }
  // What the scan doubted is settled by a check that builds nothing, on the text as
  // parseJson reads it: the cursor replaces what parseJson repairs as it reads.
  std::string_view checked = text;
  if (checked.size() >= 3 && std::memcmp(checked.data(), "\xEF\xBB\xBF", 3) == 0) checked.remove_prefix(3);
  JsonCursor check(checked);
  if (!check.skipValue() || !check.finish()) return fail(check.error());
  const size_t invalid = invalidUTF8Bytes(text);
  if (invalid > 0 || nextLoneSurrogate(text, 0) != std::string_view::npos) {
    const size_t repairedSize = text.size() + 2 * invalid;
    if (!budget.take(repairedSize)) return fail(indexTooLarge());
    tape->repaired = repairedJsonText(text, invalid);
    tape->text = tape->repaired;
  }
  TapeScanner scan(*tape, true, budget);
  if (!scan.run()) {
    if (scan.tooLarge()) return fail(indexTooLarge());
    return fail(Error("invalid JSON: the text could not be indexed", "json"));
  }
  return JsonIndex(std::move(tape));
}

JsonIndex::JsonIndex(std::unique_ptr<Tape> tape) : tape_(std::move(tape)) {}
JsonIndex::JsonIndex(JsonIndex&&) noexcept = default;
JsonIndex& JsonIndex::operator=(JsonIndex&&) noexcept = default;
JsonIndex::~JsonIndex() = default;

namespace {

const Node& nodeOf(const Tape* tape, uint32_t node) { return tape->nodes[node]; }

bool viewIs(const Tape* tape, uint32_t node, Kind kind) { return tape != nullptr && nodeOf(tape, node).kind == kind; }

}  // namespace

bool JsonView::isNull() const { return viewIs(tape_, node_, Kind::Null); }
bool JsonView::isBool() const { return viewIs(tape_, node_, Kind::Bool); }
bool JsonView::isNumber() const { return viewIs(tape_, node_, Kind::Number); }
bool JsonView::isString() const { return viewIs(tape_, node_, Kind::String); }
bool JsonView::isArray() const { return viewIs(tape_, node_, Kind::Array); }
bool JsonView::isObject() const { return viewIs(tape_, node_, Kind::Object); }

const char* JsonView::typeName() const {
  if (tape_ == nullptr) return "null";
  switch (nodeOf(tape_, node_).kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

std::string_view JsonView::raw() const {
  if (tape_ == nullptr) return {};
  const Node& n = nodeOf(tape_, node_);
  return tape_->text.substr(n.begin, n.end - n.begin);
}

std::string JsonView::compact() const { return compactJson(raw()); }

Result<Json> JsonView::parse() const { return parseJson(raw()); }

std::optional<std::string_view> JsonView::plainString() const {
  if (!isString() || nodeOf(tape_, node_).escaped) return std::nullopt;
  const std::string_view quoted = raw();
  return quoted.substr(1, quoted.size() - 2);
}

std::string JsonView::string() const {
  if (!isString()) return {};
  if (auto plain = plainString()) return std::string(*plain);
  // Decoded into a block of the raw text's size, which escapes only shrink.
  JsonCursor cursor(raw());
  std::string out;
  return cursor.readString(out) ? out : std::string();
}

JsonView JsonView::find(std::string_view name) const {
  if (!isObject()) return {};
  JsonView found;
  const Node& object = nodeOf(tape_, node_);
  for (uint32_t key = node_ + 1; key < object.next;) {
    const JsonView keyView(tape_, key);
    if (const auto plain = keyView.plainString()) {
      if (*plain == name) found = JsonView(tape_, key + 1);
    } else if (keyView.raw().size() - 2 <= 6 * name.size() && keyView.string() == name) {
      // An escape spells at least one byte in at most six, so a longer name cannot be
      // this one, and is not decoded.
      found = JsonView(tape_, key + 1);
    }
    key = nodeOf(tape_, key + 1).next;
  }
  return found;
}

void JsonView::forEachElement(const std::function<bool(const JsonView&)>& fn) const {
  if (!isArray()) return;
  const Node& array = nodeOf(tape_, node_);
  for (uint32_t element = node_ + 1; element < array.next; element = nodeOf(tape_, element).next) {
    if (!fn(JsonView(tape_, element))) return;
  }
}

std::vector<std::pair<std::string, JsonView>> JsonView::members() const {
  BuildBudget unbounded(std::numeric_limits<size_t>::max());
  return *members(unbounded);
}

std::optional<std::vector<std::pair<std::string, JsonView>>> JsonView::members(BuildBudget& budget) const {
  std::vector<std::pair<std::string, JsonView>> out;
  if (!isObject()) return out;
  const Node& object = nodeOf(tape_, node_);
  // Names are looked up by hash past a few, as an object may have many thousands.
  constexpr size_t kLinearNames = 32;
  // A member's entry in the list (48 bytes, twice over while the list grows) and in the
  // name index (a node of about the same), from above.
  constexpr size_t kMemberCost = 256;
  std::unordered_map<std::string, size_t> positions;
  for (uint32_t key = node_ + 1; key < object.next;) {
    const JsonView keyView(tape_, key);
    const size_t nameBytes = keyView.raw().size();
    // The name is held twice past the first few: in the list and in the index.
    if (!budget.take(kMemberCost + (nameBytes > 15 ? 2 * (nameBytes + JsonCursor::kHeapStringOverhead) : 0))) {
      return std::nullopt;
    }
    std::string name = keyView.string();
    const JsonView value(tape_, key + 1);
    key = nodeOf(tape_, key + 1).next;
    if (out.size() < kLinearNames && positions.empty()) {
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == name; });
      if (same != out.end()) {
        same->second = value;
        continue;
      }
      out.emplace_back(std::move(name), value);
      if (out.size() == kLinearNames) {
        for (size_t i = 0; i < out.size(); ++i) positions.emplace(out[i].first, i);
      }
      continue;
    }
    auto [it, fresh] = positions.try_emplace(name, out.size());
    if (!fresh) {
      out[it->second].second = value;
      continue;
    }
    out.emplace_back(std::move(name), value);
  }
  return out;
}

}  // namespace kavrino::base
