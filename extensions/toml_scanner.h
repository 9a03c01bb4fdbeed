// A line scanner for TOML files that people also edit by hand (Codex's config.toml). It
// cuts the text into entries that keep their raw text, so that an edit can give back
// every other line byte for byte; it knows tables, dotted and quoted keys, the four kinds
// of string and brackets spanning lines, and refuses as a whole any text it cannot cut
// safely. It does not validate values: a full parser would lose comments and order.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::extensions {

enum class tomlEntryKind { blank, comment, header, keyValue };

struct tomlEntry {
  std::string text;  // raw lines with their own line endings; all entries joined give the text back
  tomlEntryKind kind = tomlEntryKind::blank;
  std::string table;     // canonical path of the table in force (for a header: the one it opens)
  std::string rawTable;  // that table's name as written in its header
  std::string key;       // key/value: canonical path of the key below `table`
  std::string rawKey;    // key/value: the key as written, trimmed
  // key/value: the text after "=" to the end of the trimmed first line; further lines
  // follow after "\n" without their own line endings.
  std::string value;
};

// All entries in order, or nullopt for a text the scanner refuses.
std::optional<std::vector<tomlEntry>> scanTOMLEntries(std::string_view text);

// The parts of a dotted key (quoted parts decoded), or nullopt for an invalid key.
std::optional<std::vector<std::string>> splitTOMLDottedKey(std::string_view key);
// The parts joined by U+0000; "\x01" + the raw text when the key does not split.
std::string canonicalTOMLPath(std::string_view key);
std::string joinTOMLPath(const std::vector<std::string>& parts);
// A canonical path's parts.
std::vector<std::string> splitTOMLPath(std::string_view canonical);
inline constexpr char kTOMLPathSeparator = '\0';

std::string rawTOMLHeaderName(std::string_view line);
bool wellFormedTOMLHeader(std::string_view line);
// Well formed and not a nested array of a number, boolean, inf or nan.
bool looksLikeTOMLHeader(std::string_view line);

// Bracket depth and open multi-line string while a value is read line by line.
struct scanTOMLValueState {
  int depth = 0;
  char openDelimiter = 0;  // '"' or '\'' while a multi-line string is open
  bool invalid = false;
  void feed(std::string_view line);
  bool open() const { return depth > 0 || openDelimiter != 0; }
};

struct decodedTOMLString {
  std::string value;
  size_t end = 0;  // just after the closing quote
};
// The string starting at pos (a quote character).
std::optional<decodedTOMLString> decodeTOMLStringAt(std::string_view text, size_t pos);
// A basic string's content with its escapes resolved.
std::optional<std::string> decodeTOMLBasicContent(std::string_view content);
// The first string of the text, unless a "#" comes before any quote.
std::optional<std::string> firstTOMLString(std::string_view text);
// The value when it is exactly one string, optionally followed by a comment.
std::optional<std::string> tomlStringValue(std::string_view value);

struct tomlInlineTableItem {
  std::string raw;  // "key = value", trimmed
  std::vector<std::string> path;
};
struct tomlInlineTable {
  std::vector<tomlInlineTableItem> items;
  std::string trailingComment;
};
// A one-line inline table; nested tables and arrays only when allowNested.
std::optional<tomlInlineTable> parseTOMLInlineTable(std::string_view value, bool allowNested);

// ASCII white space trimmed (space, tab, CR, LF, VT, FF).
std::string_view trimTOMLSpace(std::string_view s);

}  // namespace kavrino::extensions
