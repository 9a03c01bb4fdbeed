// Raw JSON spans: find the byte ranges of a request body's top-level members and splice
// new values in, without decoding the body. Model requests run to many megabytes, so
// only short key strings are ever decoded; every byte outside an edited span stays as it
// was. The scanner (base/json_spans under its trusting rules) trusts the body to be JSON
// as far as it looks: strings end at the first unescaped quote and brackets of either kind
// nest alike.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kavrino::codex::supervision {

// One value in a body: [start, end).
struct codexJSONSpan {
  size_t start = 0;
  size_t end = 0;
};

// Top-level member name (decoded) → span of its value; a repeated name keeps its last.
using codexJSONFields = std::unordered_map<std::string, codexJSONSpan>;

// From an opening quote to just after its closing quote; not ok when it never closes.
std::pair<size_t, bool> codexJSONSkipString(std::string_view data, size_t i);
// From a value's first byte to just after it.
std::pair<size_t, bool> codexJSONSkipValue(std::string_view data, size_t i);
// The members of a top-level object; nullopt when the body is not one.
std::optional<codexJSONFields> codexTopLevelJSONFields(std::string_view data);
// A member's string value, trimmed, when its raw value is a JSON string of at most 4096
// bytes; else "".
std::string codexJSONStringField(std::string_view data, const codexJSONFields& fields, const std::string& name);
// The last element of the array at span; nullopt for an empty or malformed array.
std::optional<codexJSONSpan> codexJSONLastArrayElement(std::string_view data, codexJSONSpan array);
// Replaces members' values where they stand and inserts missing members, in ascending name
// order, right after the opening brace. Replacement bytes go in unchecked. nullopt when the
// body is not an object, or members must be inserted into an empty one.
std::optional<std::string> codexSpliceTopLevelJSON(std::string_view data, const codexJSONFields& fields,
                                                   const std::map<std::string, std::string>& replacements);

}  // namespace kavrino::codex::supervision
