// Where JSON values lie in a text, without building them: the span [begin, end) of a
// value, of a string, and the members of an object as spans of the original text. For
// readers that keep large values as they were written (a stored chat sent back byte for
// byte, a 1 MB tool input of an agent, a model request of many megabytes to splice) and
// decode only the little they look at.
//
// Two sets of rules:
// - validating (the default): strings, escapes, numbers, literals and nesting are checked
//   as a JSON parser checks them, and an error names what was wrong ("unexpected end of
//   JSON input", "invalid character 'x' looking for beginning of value"). Strings are not
//   checked for valid UTF-8, so text with stray bytes still scans; decoding may replace
//   them.
// - trusting: for a text the caller only splices and never answers for. A string ends at
//   the first unescaped quote, brackets of either kind nest alike, and any other value runs
//   to the next blank, comma or closing bracket; nothing else is checked.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::base {

struct JsonSpanRules {
  bool trusting = false;
  // Validating only: the most containers open at once; a deeper value is an error.
  // Containers are tracked on the heap, so no depth exhausts the call stack.
  size_t maxDepth = SIZE_MAX;
};

struct JsonSpan {
  size_t begin = 0;
  size_t end = 0;
};

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The first index at or after i that is not JSON white space (or s.size()).
inline size_t skipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// The error "invalid character 'x' <context>", with the character quoted as a JSON
// parser's message quotes it.
Error jsonCharError(char c, std::string_view context);
// The error "unexpected end of JSON input".
Error jsonEndError();

// s[i] is an opening quote: the index just after its closing quote.
Result<size_t> scanJsonString(std::string_view s, size_t i, JsonSpanRules rules = {});
// The value that starts at the first non-space byte at or after pos.
Result<JsonSpan> scanJsonValue(std::string_view s, size_t pos, JsonSpanRules rules = {});

// The text of a quoted string that scanJsonString took under the validating rules, escapes
// resolved; a lone or unpaired surrogate becomes U+FFFD. Bytes outside escapes are copied
// as they are, or with invalidUTF8 = Replace, each byte that starts no well-formed UTF-8
// sequence becomes U+FFFD.
enum class InvalidUTF8 { Keep, Replace };
std::string decodeJsonString(std::string_view quoted, InvalidUTF8 invalidUTF8 = InvalidUTF8::Keep);

// Walks the members of the object whose opening brace is at the first non-space byte at
// or after pos, calling fn(rawKey, rawValue) for each (both spans of s, the key with its
// quotes). fn returns false to stop the walk, which then fails with stopError. Returns the
// index just after the closing brace; errors as scanJsonValue's, with rules as given.
template <class Fn>
Result<size_t> forEachJsonMember(std::string_view s, size_t pos, JsonSpanRules rules, Fn&& fn,
                                 std::string_view stopError = "member refused") {
  size_t i = skipJsonSpace(s, pos);
  if (i >= s.size()) return fail(jsonEndError());
  if (s[i] != '{') return fail(jsonCharError(s[i], "looking for beginning of value"));
  if (rules.maxDepth == 0) return fail("exceeded max depth");
  JsonSpanRules inner = rules;
  if (inner.maxDepth != SIZE_MAX) --inner.maxDepth;
  i = skipJsonSpace(s, i + 1);
  bool first = true;
  for (;;) {
    if (i >= s.size()) return fail(jsonEndError());
    if (first && s[i] == '}') break;
    if (s[i] != '"') return fail(jsonCharError(s[i], "looking for beginning of object key string"));
    auto keyEnd = scanJsonString(s, i, rules);
    if (!keyEnd) return fail(keyEnd.error());
    std::string_view key = s.substr(i, *keyEnd - i);
    i = skipJsonSpace(s, *keyEnd);
    if (i >= s.size()) return fail(jsonEndError());
    if (s[i] != ':') return fail(jsonCharError(s[i], "after object key"));
    auto value = scanJsonValue(s, i + 1, inner);
    if (!value) return fail(value.error());
    if (!fn(key, s.substr(value->begin, value->end - value->begin))) return fail(std::string(stopError));
    i = skipJsonSpace(s, value->end);
    if (i >= s.size()) return fail(jsonEndError());
    if (s[i] == '}') break;
    if (s[i] != ',') return fail(jsonCharError(s[i], "after object key:value pair"));
    i = skipJsonSpace(s, i + 1);
    first = false;
  }
  return i + 1;
}

}  // namespace kavrino::base
