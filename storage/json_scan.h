// JSON reading and writing for the storage layer. Stored documents are kept and returned
// byte for byte, so the storage code needs what a DOM parser throws away: where a value
// begins and ends in the text (base/json_spans under its validating rules), the exact
// spelling of a member's value, and strict reading of unsigned revisions. Strings are not
// checked for valid UTF-8, so a stored document with stray bytes stays loadable; decoding
// a string replaces them with U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_spans.h"

namespace kavrino::storage {

enum class JsonKind { Object, Array, String, Number, Bool, Null };

// The span [begin, end) of the value that starts at the first non-space byte at or after
// pos. Errors read like "unexpected end of JSON input" or "invalid character 'x' looking
// for beginning of value".
using JsonSpan = base::JsonSpan;
base::Result<JsonSpan> scanJsonValue(std::string_view text, size_t pos = 0);

struct RawMember {
  std::string name;      // decoded
  std::string_view raw;  // the value exactly as written, without surrounding white space
};

// Exactly one JSON value with optional white space around it. For an object, its members
// in document order.
struct ScannedJson {
  JsonKind kind = JsonKind::Null;
  std::vector<RawMember> members;

  // The last member with that name: a later duplicate wins.
  const RawMember* find(std::string_view name) const;
};
base::Result<ScannedJson> scanJsonDocument(std::string_view text);

JsonKind jsonKindOf(std::string_view raw);
// "object", "array", "string", "number", "bool", "null".
std::string_view jsonKindName(JsonKind k);

// A raw value read as an unsigned 64-bit integer: digits only, no sign, fraction or
// exponent, in range. nullopt for null. The error names what was found ("number -1",
// "string") for the caller's message.
base::Result<std::optional<uint64_t>> rawUint64(std::string_view raw);
// A raw string value decoded; nullopt for null; an error naming the kind otherwise.
base::Result<std::optional<std::string>> rawString(std::string_view raw);

// Writes valid JSON text without insignificant white space, with <, >, &, U+2028 and
// U+2029 inside strings escaped and invalid UTF-8 replaced, as the server's JSON replies
// are written.
void appendCompactJson(std::string& out, std::string_view validJson);
// A JSON string literal under the same escaping rules.
void appendJsonString(std::string& out, std::string_view text);

// Writes the same text as appendCompactJson a piece at a time, so that a large document can
// go out through a small buffer instead of a second whole copy of it. The text must outlive
// the compactor.
struct CompactJsonForm;
class JsonCompactor {
 public:
  explicit JsonCompactor(std::string_view validJson) : text_(validJson) {}
  // With the form the store learnt when it checked the text: a text whose compacted form
  // only escapes <, > and & is written without following its strings.
  JsonCompactor(std::string_view validJson, const CompactJsonForm* known);
  bool done() const { return pos_ >= text_.size(); }
  // Appends the next part of the compacted text; stops between two tokens once out holds
  // at least `limit` bytes (one escape or character past it at most).
  void appendTo(std::string& out, size_t limit);

 private:
  void appendEscapes(std::string& out, size_t limit);

  std::string_view text_;
  size_t pos_ = 0;
  bool inString_ = false;
  bool escapesOnly_ = false;
};
// The number of bytes appendCompactJson writes for the text.
size_t compactJsonSize(std::string_view validJson);
// What appendCompactJson makes of the text, learnt in one pass: its size, and whether it
// is the text itself (nothing to drop, escape or replace), so that a writer that knows
// this can send the text as it is.
struct CompactJsonForm {
  size_t size = 0;
  bool same = false;
  // Compacting only writes <, > and & as \u003c, \u003e and \u0026. Valid JSON holds those
  // bytes nowhere but inside strings (and never within an escape), so the compacted text is
  // the text with each of them replaced.
  bool escapesOnly = false;
};
CompactJsonForm compactJsonForm(std::string_view validJson);

// Builds one JSON object member by member, in the order written.
class JsonObjectWriter {
 public:
  JsonObjectWriter& str(std::string_view name, std::string_view value);
  JsonObjectWriter& boolean(std::string_view name, bool value);
  JsonObjectWriter& uint(std::string_view name, uint64_t value);
  JsonObjectWriter& integer(std::string_view name, int64_t value);
  // Valid JSON text, compacted.
  JsonObjectWriter& raw(std::string_view name, std::string_view json);
  JsonObjectWriter& strings(std::string_view name, const std::vector<std::string>& values);
  void reserve(size_t bytes);
  // Writes the member's name and hands over the text so far: the caller puts the value
  // after it, and the members that follow go into a new text that finish returns.
  std::string takeBeforeValue(std::string_view name);
  std::string finish();

 private:
  void key(std::string_view name);
  std::string out_ = "{";
  bool empty_ = true;  // no member written yet
};

}  // namespace kavrino::storage
