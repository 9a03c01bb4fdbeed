// JSON reading for the agent's stream-json output, over base/json_spans under its
// validating rules. It walks a JSON text in place and hands out the members of objects and
// the items of lists as spans of the original text, so that large raw members (a 1 MB tool
// input or message) are never built into a tree and copied only when kept. Strings are
// unescaped only when read.
//
// Every walk validates what it passes over (strings, escapes, numbers, literals, nesting
// up to kMaxDepth) and fails as a whole on invalid text; callers commit what they
// collected only when the walk succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_spans.h"

namespace kavrino::session::jsonscan {

inline constexpr int kMaxDepth = 1000;

enum class Kind { Invalid, Null, Bool, Number, String, Array, Object };

// The kind of a value span by its first character (the span must not start with blanks).
Kind kindOf(std::string_view value);

// Skips JSON white space from p; returns the first other position (or e).
const char* skipSpace(const char* p, const char* e);
// p at an opening quote: the position after the closing quote, nullptr when invalid.
const char* skipString(const char* p, const char* e);
// p at the start of a value: the position after it, nullptr when invalid.
const char* skipValue(const char* p, const char* e, int depth = 0);

// The one JSON value of text (blanks around it allowed) as a span; nullopt when text is
// not exactly one valid value.
std::optional<std::string_view> valueSpan(std::string_view text);

// The text of a quoted string span, escapes resolved (invalid surrogates become U+FFFD).
std::string unescape(std::string_view quoted);
// The raw key span compared with a plain ASCII name: exactly, or when exact is false,
// without regard to ASCII case. Keys with escapes are unescaped first.
bool keyEquals(std::string_view rawKey, std::string_view name, bool exact);

// Typed reads of a value span; false on a type mismatch. null leaves the target as it is.
bool readString(std::string_view value, std::string& out);
bool readBool(std::string_view value, std::optional<bool>& out);
bool readBool(std::string_view value, bool& out);
bool readInt(std::string_view value, std::optional<int64_t>& out);

// Walks the members of the object that is the whole of text (blanks around it allowed),
// calling fn(rawKey, valueSpan) for each; fn returns false to fail the walk. False when
// text is not an object, is invalid, or fn failed.
template <class Fn>
bool forEachMember(std::string_view text, Fn&& fn) {
  base::JsonSpanRules rules;
  rules.maxDepth = kMaxDepth;
  auto end = base::forEachJsonMember(text, 0, rules, fn);
  return end && base::skipJsonSpace(text, *end) == text.size();
}

// The same for the items of a list.
template <class Fn>
bool forEachItem(std::string_view text, Fn&& fn) {
  const char* p = skipSpace(text.data(), text.data() + text.size());
  const char* e = text.data() + text.size();
  if (p == e || *p != '[') return false;
  p = skipSpace(p + 1, e);
  if (p != e && *p == ']') return skipSpace(p + 1, e) == e;
  while (true) {
    const char* valueEnd = skipValue(p, e, 1);
    if (!valueEnd) return false;
    if (!fn(std::string_view(p, valueEnd - p))) return false;
    p = skipSpace(valueEnd, e);
    if (p == e) return false;
    if (*p == ']') return skipSpace(p + 1, e) == e;
    if (*p != ',') return false;
    p = skipSpace(p + 1, e);
  }
}

}  // namespace kavrino::session::jsonscan
