/*
 * Classifies, delimits and converts pieces of JSON text in place, without building a tree. The
 * skip functions move a pointer forward, leave the scanning to the base scanner and return nullptr
 * on failure; valueSpan chains them to accept exactly one value. The typed readers choose by
 * kindOf, which looks at one character only, so they count on spans that a walk has already
 * validated.
 */
#include "session/json_scan.h"

#include <charconv>


namespace kavrino::session::jsonscan {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Kind kindOf(std::string_view v) {
  if (v.empty()) return Kind::Invalid;
  switch (v[0]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return (v[0] == '-' || isDigit(v[0])) ? Kind::Number : Kind::Invalid;
  }
}

const char* skipSpace(const char* p, const char* e) {
  while (p != e && base::isJsonSpace(*p)) ++p;
  return p;
}

const char* skipString(const char* p, const char* e) {
  auto end = base::scanJsonString(std::string_view(p, e - p), 0);
  return end ? p + *end : nullptr;
}

const char* skipValue(const char* p, const char* e, int depth) {
  // p is at the value itself; the base scanner would pass over blanks first.
  if (p == e || base::isJsonSpace(*p)) return nullptr;
  base::JsonSpanRules rules;
  // Levels the caller has already entered come off the limit: forEachItem passes 1, so each item
  // may use 999. The test against kMaxDepth keeps a negative difference from turning into a huge
  // size_t.
  rules.maxDepth = depth >= kMaxDepth ? 0 : static_cast<size_t>(kMaxDepth - depth);
  auto span = base::scanJsonValue(std::string_view(p, e - p), 0, rules);
  return span ? p + span->end : nullptr;
}

std::optional<std::string_view> valueSpan(std::string_view text) {
  const char* e = text.data() + text.size();
  const char* p = skipSpace(text.data(), e);
  const char* end = skipValue(p, e, 0);
  // For the text "1 2" the scan ends after 1 and the next non-blank is 2, not e, so the text is
  // refused.
  if (!end || skipSpace(end, e) != e) return std::nullopt;
  return std::string_view(p, end - p);
}

std::string unescape(std::string_view quoted) { return base::decodeJsonString(quoted); }

bool keyEquals(std::string_view rawKey, std::string_view name, bool exact) {
  std::string_view inner = rawKey.substr(1, rawKey.size() - 2);
  // Declared outside the branch because inner may view its characters until the function returns.
  std::string decoded;
  if (inner.find('\\') != std::string_view::npos) {
    decoded = unescape(rawKey);
    inner = decoded;
  }
  if (inner.size() != name.size()) return false;
  if (exact) return inner == name;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (lower(inner[i]) != lower(name[i])) return false;
  }
  return true;
}

bool readString(std::string_view value, std::string& out) {
  switch (kindOf(value)) {
    case Kind::Null: return true;
    case Kind::String: out = unescape(value); return true;
    default: return false;
  }
}

bool readBool(std::string_view value, std::optional<bool>& out) {
  switch (kindOf(value)) {
    case Kind::Null: return true;
    case Kind::Bool: out = value[0] == 't'; return true;
    default: return false;
  }
}

bool readBool(std::string_view value, bool& out) {
  // The optional tells null, which leaves v empty and out unchanged, from a real false.
  std::optional<bool> v;
  if (!readBool(value, v)) return false;
  if (v) out = *v;
  return true;
}

bool readInt(std::string_view value, std::optional<int64_t>& out) {
  switch (kindOf(value)) {
    case Kind::Null: return true;
    case Kind::Number: {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character that cannot continue an integer: 12.5 yields 12
      // with ptr at the dot and is refused, as is 1e3. A number outside int64_t sets ec. In both
      // cases out keeps its old value.
      if (ec != std::errc() || ptr != value.data() + value.size()) return false;
      out = v;
      return true;
    }
    default: return false;
  }
}

}  // namespace kavrino::session::jsonscan
