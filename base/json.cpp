#include "base/json.h"

#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <unordered_map>

#include "base/strings.h"

namespace kavrino::base {
namespace {

bool validUTF8(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return toValidUTF8(s) == s;
  }
  return true;
}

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
  if (!validUTF8(text)) {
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
class MovingDomBuilder {
 public:
  explicit MovingDomBuilder(Json& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(Json::number_integer_t v) { return place(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(v); }
  bool string(Json::string_t& v) { return place(std::move(v)); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    open_.push_back(at(Json(Json::value_t::object)));
    return true;
  }
  bool key(Json::string_t& k) {
    // A repeated name replaces the earlier value in place, as the DOM parser does.
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(at(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  template <class V>
  bool place(V&& v) {
    at(Json(std::forward<V>(v)));
    return true;
  }
  Json* at(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(v));
      return &open_.back()->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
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

Result<Json> parseJson(std::string_view text) {
  std::string fixed;
  text = parseableText(text, fixed);
  if (tooDeep(text)) return fail(Error("invalid JSON: exceeded max depth", "json"));
  try {
    Json out;
    MovingDomBuilder builder(out);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return out;
  } catch (const std::exception& e) {
    return fail(Error(std::string("invalid JSON: ") + e.what(), "json"));
  }
}

Result<Json> parseJsonReleasing(std::string& text, size_t keep) {
  std::string fixed;
  std::string_view source = parseableText(text, fixed);
  if (tooDeep(source)) return fail(Error("invalid JSON: exceeded max depth", "json"));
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
  out.reserve(text.size());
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
  return out;
}

std::string jsonQuote(std::string_view text) { return dumpJson(Json(std::string(text))); }

Result<std::vector<std::pair<std::string, std::string>>> rawObjectMembers(std::string_view text) {
  std::string fixed;
  text = parseableText(text, fixed);
  if (tooDeep(text) || !Json::accept(text.begin(), text.end())) {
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

}  // namespace kavrino::base
