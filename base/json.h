// JSON. nlohmann::ordered_json is the one JSON type: members keep the order in which
// they were written, like the records of the protocol. Parsing never throws and dumping
// never throws: invalid UTF-8 becomes U+FFFD, as the peers' encoders do.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::base {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (surrounding white space allowed; anything else after it,
// a NUL byte included, is refused).
Result<Json> parseJson(std::string_view text);
// The text as parseJson reads it: invalid UTF-8, and escaped surrogates that are not half
// of a pair, replaced by U+FFFD. scratch holds the repaired text when one was needed.
std::string_view parseableJsonText(std::string_view text, std::string& scratch);
// parseJson with the library's parser alone, for tests that compare the two.
Result<Json> parseJsonWithLibraryForTesting(std::string_view text);
// parseJson for a large text the caller gives up: the memory of what the parser has read
// goes back to the system as it reads, so the text and its value are not both held whole.
// Afterwards text keeps its size, but only its first keep bytes keep their content.
Result<Json> parseJsonReleasing(std::string& text, size_t keep);
// Destroys value (it is null afterwards) with fewer allocator calls than its destructor,
// for readers that drop many small messages.
void disposeJson(Json& value);
// Compact text.
std::string dumpJson(const Json& value);
// Compact text with object members sorted by name at every level, for records built from
// generic maps.
std::string dumpJsonSorted(const Json& value);

// The members of a JSON object as (name, raw compact value text), in document order, with
// a later duplicate replacing the earlier one in place. Raw values keep their exact
// number and string spellings. Errors: not JSON, or "payload must be a JSON object" for
// null, or a decoder error naming the type for arrays, strings, numbers and booleans.
Result<std::vector<std::pair<std::string, std::string>>> rawObjectMembers(std::string_view text);
// Removes insignificant white space from valid JSON text.
std::string compactJson(std::string_view text);
// compactJson(text) appended to out, without a copy between.
void appendCompactJson(std::string& out, std::string_view text);
// A JSON string literal for text (invalid UTF-8 replaced).
std::string jsonQuote(std::string_view text);

// One past the end of the object or list that starts at `start`, by bracket depth with
// strings and escapes honoured (the text after it is not read); npos when no object or
// list starts there or it does not close within text.
size_t jsonValueEnd(std::string_view text, size_t start);

// Sets `into` from the member `key` of an object when it is a whole number of
// milliseconds above zero; leaves it alone otherwise (the testing timing settings).
void setPositiveMillis(const Json& object, const char* key, std::chrono::milliseconds& into);

}  // namespace kavrino::base
