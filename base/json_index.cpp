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

// One pass over the text that records every value. Untrusted, it takes only what it can
// check by itself: any doubt (invalid UTF-8, a lone escaped surrogate, a number the
// double conversion cannot settle, a leading byte order mark, an error) makes it give up,
// and parseJson then decides. Trusted, it reads a text parseJson has already taken.
class TapeScanner {
 public:
  TapeScanner(Tape& tape, bool trusted)
      : tape_(tape), base_(tape.text.data()), p_(base_), end_(base_ + tape.text.size()), trusted_(trusted) {}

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
          if (open_.size() == kMaxDepth) return false;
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

  static int hexUnit(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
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
    const int unit = hexUnit(p_ + 2);
    if (unit < 0) return false;
    p_ += 6;
    if (unit < 0xD800 || unit > 0xDFFF) return true;
    // Only whole pairs: the repair of lone halves is parseJson's.
    if (unit > 0xDBFF || end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    const int low = hexUnit(p_ + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    return true;
  }

  bool string() {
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
  std::vector<uint32_t> open_;  // the containers not closed yet
};

}  // namespace

Result<JsonIndex> JsonIndex::build(std::string_view text) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return fail(Error("invalid JSON: the text is 4 GiB or more", "json"));
  }
  auto tape = std::make_unique<Tape>();
  tape->text = text;
  if (TapeScanner(*tape, false).run()) return JsonIndex(std::move(tape));
  // What the scan left is settled exactly as parseJson settles it, on the text it reads.
  std::string repaired;
  const std::string_view parseable = parseableJsonText(text, repaired);
  if (auto parsed = parseJson(parseable); !parsed) return fail(parsed.error());
  if (parseable.data() != text.data()) {
    tape->repaired = std::move(repaired);
    tape->text = tape->repaired;
  }
  if (!TapeScanner(*tape, true).run()) return fail(Error("invalid JSON: the text could not be indexed", "json"));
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
  auto decoded = parseJson(raw());
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
}

JsonView JsonView::find(std::string_view name) const {
  if (!isObject()) return {};
  JsonView found;
  const Node& object = nodeOf(tape_, node_);
  for (uint32_t key = node_ + 1; key < object.next;) {
    const JsonView keyView(tape_, key);
    const auto plain = keyView.plainString();
    if (plain ? *plain == name : keyView.string() == name) found = JsonView(tape_, key + 1);
    key = nodeOf(tape_, key + 1).next;
  }
  return found;
}

std::vector<std::pair<std::string, JsonView>> JsonView::members() const {
  std::vector<std::pair<std::string, JsonView>> out;
  if (!isObject()) return out;
  const Node& object = nodeOf(tape_, node_);
  // Names are looked up by hash past a few, as an object may have many thousands.
  constexpr size_t kLinearNames = 32;
  std::unordered_map<std::string, size_t> positions;
  for (uint32_t key = node_ + 1; key < object.next;) {
    std::string name = JsonView(tape_, key).string();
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
