#include "base/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include <unordered_map>

#include "base/json_object.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavrino::base {
namespace {

// Skips a JSON string starting at s[i] == '"'; returns the index after the closing quote.
size_t skipString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index after the value starting at s[i]; the text is known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// Nesting deeper than this is refused: writing such a value back out recurses once per
// level and would exhaust the stack.
constexpr int kMaxDepth = 1000;

bool tooDeep(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i]; -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Escaped surrogates that are not part of a pair become "\ufffd". Peers write them
// (JSON.stringify of a string cut inside an emoji), and the parser refuses the whole
// text for one of them. Nothing is copied when there is none.
bool replaceLoneSurrogates(std::string_view text, std::string& out) {
  if (text.find("\\u") == std::string_view::npos) return false;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
    int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    if (unit <= 0xDBFF) {
      int low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!changed) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out.append("\\ufffd");
    changed = true;
    i += 6;
    copied = i;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

// The text as the parser can take it: invalid UTF-8 and lone surrogates replaced.
std::string_view parseableText(std::string_view text, std::string& scratch) {
  if (!isValidUTF8(text)) {
    scratch = toValidUTF8(text);
    text = scratch;
  }
  std::string fixed;
  if (replaceLoneSurrogates(text, fixed)) {
    scratch = std::move(fixed);
    text = scratch;
  }
  return text;
}

// Builds the value the way the library's own DOM parser does, except that every string
// is moved out of the lexer's buffer instead of copied: a message that is mostly one long
// text (a prompt with images) is then held once in the value, not twice while it is
// being parsed.
// The members and elements of the containers still open wait on stacks and each
// container is made at its end with exactly the room it needs: growing it one member at a
// time reallocated at every power of two, and most objects are small. The stacks are kept
// per thread, so a parse of a small message allocates only what its value holds.
struct BuildStacks {
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> elements;
  bool inUse = false;
};

class ClaimedStacks {
 public:
  ClaimedStacks() {
    thread_local BuildStacks perThread;
    if (perThread.inUse) {
      owned_ = std::make_unique<BuildStacks>();
      stacks_ = owned_.get();
    } else {
      perThread.inUse = true;
      stacks_ = &perThread;
    }
  }
  ~ClaimedStacks() {
    if (owned_) return;
    stacks_->members.clear();
    stacks_->elements.clear();
    // A large document's stacks are not kept for the thread's life.
    constexpr size_t kKeep = 1024;
    if (stacks_->members.capacity() > kKeep) std::vector<std::pair<std::string, Json>>().swap(stacks_->members);
    if (stacks_->elements.capacity() > kKeep) std::vector<Json>().swap(stacks_->elements);
    stacks_->inUse = false;
  }
  ClaimedStacks(const ClaimedStacks&) = delete;
  ClaimedStacks& operator=(const ClaimedStacks&) = delete;
  BuildStacks& operator*() const { return *stacks_; }
  BuildStacks* operator->() const { return stacks_; }

 private:
  BuildStacks* stacks_;
  std::unique_ptr<BuildStacks> owned_;
};

// The object of members[first...], which leave the stack.
Json makeObject(BuildStacks& stacks, size_t first) {
  auto& members = stacks.members;
  Json object = objectOfMembers(members.data() + first, members.size() - first);
  members.resize(first);
  return object;
}

// The array of elements[first...], which leave the stack.
Json makeArray(BuildStacks& stacks, size_t first) {
  auto& elements = stacks.elements;
  Json array(Json::value_t::array);
  auto& items = array.get_ref<Json::array_t&>();
  items.reserve(elements.size() - first);
  for (size_t i = first; i < elements.size(); ++i) items.push_back(std::move(elements[i]));
  elements.resize(first);
  return array;
}

// Builds the value the way the library's own DOM parser does, except that every string
// is moved out of the lexer's buffer instead of copied: a message that is mostly one long
// text (a prompt with images) is then held once in the value, not twice while it is
// being parsed.
class MovingDomBuilder {
 public:
  explicit MovingDomBuilder(Json& root) : root_(root) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    open_.push_back({true, stacks_->members.size()});
    return true;
  }
  bool key(Json::string_t& k) {
    stacks_->members.emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() {
    const size_t first = open_.back().first;
    open_.pop_back();
    return place(makeObject(*stacks_, first));
  }
  bool start_array(std::size_t) {
    open_.push_back({false, stacks_->elements.size()});
    return true;
  }
  bool end_array() {
    const size_t first = open_.back().first;
    open_.pop_back();
    return place(makeArray(*stacks_, first));
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  struct Open {
    bool object;
    size_t first;  // where its members (object) or elements (array) start on their stack
  };

  bool place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().object) {
      stacks_->members.back().second = std::move(v);
    } else {
      stacks_->elements.push_back(std::move(v));
    }
    return true;
  }

  Json& root_;
  ClaimedStacks stacks_;
  std::vector<Open> open_;
};

// A parser for what this server mostly reads: objects, arrays, strings with the usual
// escapes, numbers and the three literals. Anything else (an integer of 19 digits or
// more, a double out of range, an unusual escape, deep nesting, any error) makes it give
// up, and the library then parses the text from its start, so every value that comes out
// is the library's and every error is the library's. The library's lexer reads a byte at
// a time through its input adapter and grows every token a byte at a time; this one
// copies runs.
class CommonJsonParser {
 public:
  explicit CommonJsonParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the library must parse the text.
  bool parse(Json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;  // deeper texts go to the library

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  // A number as the JSON grammar has it. An integer of at most 18 digits fits either
  // integer type; one with a fraction or an exponent is read to the nearest double, as the
  // library's strtod reads it. Longer integers and doubles out of range are the library's
  // (it has its own rules for those).
  bool number(Json& out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    const char* digits = q;
    uint64_t v = 0;
    while (q != end_ && *q >= '0' && *q <= '9') v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t count = static_cast<size_t>(q - digits);
    if (count == 0 || (count > 1 && *digits == '0')) return false;
    bool fractional = false;
    if (q != end_ && *q == '.') {
      fractional = true;
      const char* f = ++q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
      if (q == f) return false;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      fractional = true;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      const char* e = q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
      if (q == e) return false;
    }
    if (fractional) {
      double d = 0;
      const auto [at, ec] = std::from_chars(start, q, d);
      if (ec != std::errc() || at != q || !std::isfinite(d)) return false;
      out = d;
    } else {
      if (count > 18) return false;
      if (negative) {
        out = static_cast<Json::number_integer_t>(-static_cast<int64_t>(v));
      } else {
        out = static_cast<Json::number_unsigned_t>(v);
      }
    }
    p_ = q;
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u" at p_ (p_ on the backslash); -1 when they are not.
  int unit() const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    int v = 0;
    for (int i = 2; i < 6; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // p_ on the opening quote. The text before this parse was made valid UTF-8, so other
  // bytes are copied as they are; a control character is the library's error to report.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      out.append(run, p_);
      if (end_ - p_ < 2) return false;
      char c = p_[1];
      switch (c) {
        case '"': case '\\': case '/': out += c; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = unit();
          if (cp < 0) return false;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Only a whole pair here; what the text held of lone halves was replaced
            // before the parse.
            if (cp > 0xDBFF) return false;
            p_ += 6;
            const int low = unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(out, static_cast<char32_t>(cp));
          p_ += 4;  // and the two below
          break;
        }
        default:
          return false;
      }
      p_ += 2;
      run = p_;
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    BuildStacks& stacks = *stacks_;
    const size_t first = stacks.members.size();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Json(Json::value_t::object);
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Json member;
      if (!value(member, depth)) return false;
      stacks.members.emplace_back(std::move(name), std::move(member));
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      out = makeObject(stacks, first);
      return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    BuildStacks& stacks = *stacks_;
    const size_t first = stacks.elements.size();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Json(Json::value_t::array);
      return true;
    }
    for (;;) {
      Json element;
      if (!value(element, depth)) return false;
      stacks.elements.push_back(std::move(element));
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out = makeArray(stacks, first);
      return true;
    }
  }

  const char* p_;
  const char* end_;
  ClaimedStacks stacks_;
};

// Walks a text forward for the parser and hands the pages it has passed back to the
// system, past the first `keep` bytes. The parser keeps its own copy of the token it is
// reading (and of its raw bytes): without this a text that is one long string would be
// resident three times over at the end of that string.
class ReleasingReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReleasingReader(const char* at, const char* releaseFrom) : at_(at), released_(releaseFrom) {}
  reference operator*() const { return *at_; }
  ReleasingReader& operator++() {
    ++at_;
    if (at_ - released_ >= kReleaseStep) release();
    return *this;
  }
  bool operator==(const ReleasingReader& o) const { return at_ == o.at_; }
  bool operator!=(const ReleasingReader& o) const { return at_ != o.at_; }

 private:
  static constexpr std::ptrdiff_t kReleaseStep = 1 << 20;

  void release() {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(released_) + page - 1) / page * page;
    uintptr_t to = reinterpret_cast<uintptr_t>(at_) / page * page;
    if (to <= from) return;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released_ = reinterpret_cast<const char*>(to);
  }

  const char* at_;
  const char* released_;
};

}  // namespace

namespace {

// The library's lexer takes a NUL byte for the end of its input, so that it would take
// `{"a":1}\0anything` for `{"a":1}`. No JSON text holds one (inside a string it must be
// escaped), so a text with one is refused before the library reads it.
std::optional<Error> nulByteError(std::string_view text) {
  const void* at = std::memchr(text.data(), '\0', text.size());
  if (at == nullptr) return std::nullopt;
  return Error(fmt::format("invalid JSON: a NUL byte at byte {}", static_cast<const char*>(at) - text.data()), "json");
}

// The library's parse of a text parseableText and tooDeep have passed.
Result<Json> libraryParse(std::string_view text) {
  if (auto nul = nulByteError(text)) return fail(*nul);
  try {
    Json out;
    MovingDomBuilder builder(out);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return out;
  } catch (const std::exception& e) {
    return fail(Error(std::string("invalid JSON: ") + e.what(), "json"));
  }
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  std::string fixed;
  text = parseableText(text, fixed);
  {
    // Its own depth limit is far below the library's, so only what it leaves is checked.
    Json out;
    if (CommonJsonParser(text).parse(out)) return out;
  }
  if (tooDeep(text)) return fail(Error("invalid JSON: exceeded max depth", "json"));
  return libraryParse(text);
}

std::string_view parseableJsonText(std::string_view text, std::string& scratch) { return parseableText(text, scratch); }

Result<Json> parseJsonWithLibraryForTesting(std::string_view text) {
  std::string fixed;
  text = parseableText(text, fixed);
  if (tooDeep(text)) return fail(Error("invalid JSON: exceeded max depth", "json"));
  return libraryParse(text);
}

Result<Json> parseJsonReleasing(std::string& text, size_t keep) {
  std::string fixed;
  std::string_view source = parseableText(text, fixed);
  if (tooDeep(source)) return fail(Error("invalid JSON: exceeded max depth", "json"));
  if (auto nul = nulByteError(source)) return fail(*nul);
  // Only the caller's own text is given back, never the first keep bytes of it.
  const char* releaseFrom = source.data() + std::min(keep, source.size());
  try {
    Json out;
    MovingDomBuilder builder(out);
    Json::sax_parse(ReleasingReader(source.data(), releaseFrom), ReleasingReader(source.data() + source.size(), releaseFrom),
                    &builder);
    return out;
  } catch (const std::exception& e) {
    return fail(Error(std::string("invalid JSON: ") + e.what(), "json"));
  }
}

void disposeJson(Json& value) {
  // The library destroys a container by first moving its children to a vector of its own,
  // so that deep values cannot exhaust the stack; emptied bottom-up, small values are
  // destroyed without it. Deeper levels are left to the library.
  constexpr int kMaxDepth = 16;
  auto empty = [](auto& self, Json& v, int depth) -> void {
    if (depth > kMaxDepth) return;
    if (v.is_object()) {
      auto& members = v.get_ref<Json::object_t&>();
      for (auto& member : members) self(self, member.second, depth + 1);
      members.clear();
    } else if (v.is_array()) {
      auto& items = v.get_ref<Json::array_t&>();
      for (auto& item : items) self(self, item, depth + 1);
      items.clear();
    }
  };
  empty(empty, value, 0);
  value = nullptr;
}

std::string dumpJson(const Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string dumpJsonSorted(const Json& value) {
  try {
    // nlohmann::json keeps objects in a std::map, which orders members by name.
    nlohmann::json sorted = nlohmann::json::parse(dumpJson(value));
    return sorted.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string compactJson(std::string_view text) {
  std::string out;
  appendCompactJson(out, text);
  return out;
}

void appendCompactJson(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t end = skipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
      ++i;
    }
  }
}

std::string jsonQuote(std::string_view text) { return dumpJson(Json(std::string(text))); }

Result<std::vector<std::pair<std::string, std::string>>> rawObjectMembers(std::string_view text) {
  std::string fixed;
  text = parseableText(text, fixed);
  if (tooDeep(text) || nulByteError(text) || !Json::accept(text.begin(), text.end())) {
    return fail(Error("invalid character in JSON input", "json"));
  }
  size_t i = skipSpace(text, 0);
  char first = text[i];
  if (first == 'n') return fail(Error("payload must be a JSON object", "json"));
  if (first != '{') {
    const char* type = first == '[' ? "array" : first == '"' ? "string" : (first == 't' || first == 'f') ? "bool" : "number";
    return fail(Error(std::string("cannot unmarshal ") + type + " into a JSON object", "json"));
  }
  std::vector<std::pair<std::string, std::string>> members;
  // Member positions by name: a request may carry many thousands of members.
  std::unordered_map<std::string, size_t> index;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    size_t keyEnd = skipString(text, i);
    std::string key = Json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // ':'
    size_t valueEnd = skipValue(text, i);
    std::string raw = compactJson(text.substr(i, valueEnd - i));
    auto [it, fresh] = index.try_emplace(key, members.size());
    if (fresh) {
      members.emplace_back(std::move(key), std::move(raw));
    } else {
      members[it->second].second = std::move(raw);
    }
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return members;
}

size_t jsonValueEnd(std::string_view text, size_t start) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

void setPositiveMillis(const Json& object, const char* key, std::chrono::milliseconds& into) {
  if (!object.is_object()) return;
  if (auto it = object.find(key); it != object.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
    into = std::chrono::milliseconds(it->get<int64_t>());
  }
}

// A repeated name replaces the earlier value in place, as the library's DOM parser does.
// The object gets exactly the room it needs, so views of its names into the index below
// stay valid while it is built.
Json objectOfMembers(std::pair<std::string, Json>* members, size_t count) {
  Json object(Json::value_t::object);
  auto& slots = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  slots.reserve(count);
  constexpr size_t kLinearNames = 32;
  std::unordered_map<std::string_view, size_t> index;
  if (count > kLinearNames) index.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto& [name, value] = members[i];
    Json* earlier = nullptr;
    if (count > kLinearNames) {
      if (auto it = index.find(name); it != index.end()) earlier = &slots[it->second].second;
    } else {
      for (auto& slot : slots) {
        if (slot.first == name) {
          earlier = &slot.second;
          break;
        }
      }
    }
    if (earlier != nullptr) {
      *earlier = std::move(value);
      continue;
    }
    slots.emplace_back(std::move(name), std::move(value));
    if (count > kLinearNames) index.emplace(slots.back().first, slots.size() - 1);
  }
  return object;
}

}  // namespace kavrino::base
