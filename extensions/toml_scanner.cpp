/*
 * Cuts TOML text into entries without building a document, and reads the pieces an edit needs:
 * keys, strings, headers and one-line inline tables. scanTOMLEntries drives the line work: it
 * classifies a line by its first character, splits keys with splitTOMLDottedKey and lets
 * scanTOMLValueState say whether a value goes on into the next line. The helpers share
 * quotedRunEnd to step over one-line strings, so that brackets, dots and equals signs inside
 * quotes do not count. A refusal travels up as nullopt or false, and one refused line refuses the
 * whole text.
 */
#include "extensions/toml_scanner.h"

#include <algorithm>

#include "base/strings.h"

namespace kavrino::extensions {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Index of the end of the quoted run opened at i (the closing quote), npos when it does
// not close. Backslashes skip a character only inside double quotes.
size_t quotedRunEnd(std::string_view s, size_t i) {
  // s[i] must be a quote. In "a\"b" the backslash makes j step over the inner quote, so the last
  // one is returned; a backslash at the very end moves j past s.size() and gives npos.
  char q = s[i];
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (q == '"' && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == q) return j;
  }
  return std::string_view::npos;
}

// The first occurrence of c outside quoted runs; npos when none (or a run never closes).
size_t findOutsideQuotes(std::string_view s, char c) {
  // In "a=b" = 1 the search for = gives 6: the first = lies in the quoted run, and i jumps to that
  // run's closing quote.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') {
      i = quotedRunEnd(s, i);
      if (i == std::string_view::npos) return std::string_view::npos;
      continue;
    }
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

std::string_view dropLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view trimTOMLSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> decodeTOMLBasicContent(std::string_view c) {
  if (c.find('\\') == std::string_view::npos) return std::string(c);
  std::string out;
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '\\') {
      out += c[i];
      continue;
    }
    if (++i >= c.size()) return std::nullopt;
    char e = c[i];
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'b': out += '\b'; continue;
      case 'e': out += '\x1b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      default: break;
    }
    if (e == 'u' || e == 'U') {
      size_t n = e == 'u' ? 4 : 8;
      if (i + 1 + n > c.size()) return std::nullopt;
      // \UFFFFFFFF passes the limit at its sixth digit and is held at 0x110000 from there; the
      // next step gives at most 0x110000F, which still fits in 32 bits. The result is U+FFFD.
      uint32_t cp = 0;
      for (size_t k = 1; k <= n; ++k) {
        char h = c[i + k];
        uint32_t d;
        if (h >= '0' && h <= '9') d = h - '0';
        else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
        else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
        else return std::nullopt;
        cp = cp * 16 + d;
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range without overflowing
      }
      // A value outside Unicode becomes U+FFFD.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      base::appendUTF8(out, cp);
      i += n;
      continue;
    }
    if (e == ' ' || e == '\t' || e == '\r' || e == '\n') {
      // A backslash before a line end joins lines: spaces and tabs may come between the two, then
      // the line end and the white space after it vanish. A backslash and a space with other text
      // after them are refused.
      size_t j = i;
      while (j < c.size() && (c[j] == ' ' || c[j] == '\t')) ++j;
      if (j >= c.size() || (c[j] != '\r' && c[j] != '\n')) return std::nullopt;
      while (j < c.size() && (c[j] == ' ' || c[j] == '\t' || c[j] == '\r' || c[j] == '\n')) ++j;
      i = j - 1;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

std::optional<decodedTOMLString> decodeTOMLStringAt(std::string_view t, size_t p) {
  if (p >= t.size() || (t[p] != '"' && t[p] != '\'')) return std::nullopt;
  char q = t[p];
  bool basic = q == '"';
  std::string_view content;
  size_t end;
  if (t.substr(p, 3) == std::string(3, q)) {
    size_t i = p + 3;
    for (;;) {
      if (i >= t.size()) return std::nullopt;
      if (basic && t[i] == '\\') {
        i += 2;
        continue;
      }
      if (t[i] != q) {
        ++i;
        continue;
      }
      size_t run = 0;
      while (i + run < t.size() && t[i + run] == q) ++run;
      if (run > 5) return std::nullopt;
      // The last three quotes of the run close the string and up to two before them are content: x
      // followed by five quotes decodes to x"". A run of one or two is content as a whole.
      if (run >= 3) {
        content = t.substr(p + 3, i + run - 3 - (p + 3));
        end = i + run;
        break;
      }
      i += run;
    }
    // A line end right after the opening quotes is not content. The CR goes first so that both
    // CRLF and LF are covered.
    if (!content.empty() && content.front() == '\r') content.remove_prefix(1);
    if (!content.empty() && content.front() == '\n') content.remove_prefix(1);
  } else {
    size_t close = quotedRunEnd(t, p);
    if (close == std::string_view::npos) return std::nullopt;
    content = t.substr(p + 1, close - p - 1);
    end = close + 1;
  }
  if (!basic) return decodedTOMLString{std::string(content), end};
  auto v = decodeTOMLBasicContent(content);
  if (!v) return std::nullopt;
  return decodedTOMLString{std::move(*v), end};
}

// Skips whatever stands before the first quote, so ["mcp", "x"] gives mcp. If that string does not
// decode, later ones are not tried.
std::optional<std::string> firstTOMLString(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#') return std::nullopt;
    if (text[i] == '"' || text[i] == '\'') {
      auto d = decodeTOMLStringAt(text, i);
      if (!d) return std::nullopt;
      return std::move(d->value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> tomlStringValue(std::string_view value) {
  std::string_view v = trimTOMLSpace(value);
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) return std::nullopt;
  auto d = decodeTOMLStringAt(v, 0);
  if (!d) return std::nullopt;
  std::string_view rest = trimTOMLSpace(v.substr(d->end));
  if (!rest.empty() && rest[0] != '#') return std::nullopt;
  return std::move(d->value);
}

std::optional<std::vector<std::string>> splitTOMLDottedKey(std::string_view key) {
  std::string_view rest = trimTOMLSpace(key);
  if (rest.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (;;) {
    rest = trimTOMLSpace(rest);
    // Also reached with nothing left after a dot, so a. is refused.
    if (rest.empty()) return std::nullopt;
    if (rest[0] == '"' || rest[0] == '\'') {
      if (rest.substr(0, 3) == std::string(3, rest[0])) return std::nullopt;
      size_t close = quotedRunEnd(rest, 0);
      if (close == std::string_view::npos) return std::nullopt;
      auto v = firstTOMLString(rest.substr(0, close + 1));
      if (!v) return std::nullopt;
      parts.push_back(std::move(*v));
      rest = rest.substr(close + 1);
    } else {
      size_t dot = rest.find('.');
      std::string_view part = trimTOMLSpace(rest.substr(0, dot));
      if (part.empty() || part.find_first_of(" \t\"'") != std::string_view::npos) return std::nullopt;
      parts.emplace_back(part);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
    }
    rest = trimTOMLSpace(rest);
    if (rest.empty()) return parts;
    if (rest[0] != '.') return std::nullopt;
    rest.remove_prefix(1);
  }
}

std::string joinTOMLPath(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A dot as separator would make the one part b.c look like the two parts b and c.
    if (i) out += kTOMLPathSeparator;
    out += parts[i];
  }
  return out;
}

// Undoes joinTOMLPath, except that an empty path gives one empty part, not none.
std::vector<std::string> splitTOMLPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sep = path.find(kTOMLPathSeparator, start);
    out.emplace_back(path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) return out;
    start = sep + 1;
  }
}

std::string canonicalTOMLPath(std::string_view key) {
  auto parts = splitTOMLDottedKey(key);
  if (!parts) return "\x01" + std::string(key);
  return joinTOMLPath(*parts);
}

// Takes [a] and [[a]] alike, and a ] inside quotes does not end the name. It does not check the
// line: without a closing bracket the whole rest is returned, so wellFormedTOMLHeader has to be
// asked first.
std::string rawTOMLHeaderName(std::string_view line) {
  std::string_view s = trimTOMLSpace(line);
  while (!s.empty() && s[0] == '[') s.remove_prefix(1);
  size_t close = findOutsideQuotes(s, ']');
  if (close != std::string_view::npos) s = s.substr(0, close);
  return std::string(trimTOMLSpace(s));
}

bool wellFormedTOMLHeader(std::string_view line) {
  std::string_view s = trimTOMLSpace(line);
  if (s.empty() || s[0] != '[') return false;
  bool array = s.size() > 1 && s[1] == '[';
  std::string_view body = s.substr(array ? 2 : 1);
  size_t close = findOutsideQuotes(body, ']');
  if (close == std::string_view::npos) return false;
  if (!splitTOMLDottedKey(body.substr(0, close))) return false;
  std::string_view after = body.substr(close + 1);
  if (array) {
    // [[a] fails here. [a]] is not an array header, so its extra ] is left over and fails the last
    // check below.
    if (after.empty() || after[0] != ']') return false;
    after.remove_prefix(1);
  }
  after = trimTOMLSpace(after);
  return after.empty() || after[0] == '#';
}

// Tells a header from a line of an array that is still open, where [1] or [true] is an element.
// Just the first key part is judged, after decoding: [1.5] splits into 1 and 5 and counts as a
// number, while ["name"] passes as a header.
bool looksLikeTOMLHeader(std::string_view line) {
  std::string_view s = trimTOMLSpace(line);
  if (s.empty() || s[0] != '[' || !wellFormedTOMLHeader(s)) return false;
  auto parts = splitTOMLDottedKey(rawTOMLHeaderName(s));
  if (!parts || parts->empty()) return false;
  std::string first;
  for (char c : (*parts)[0]) first += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"inf", "nan", "+inf", "+nan", "-inf", "-nan", "true", "false"})
    if (first == word) return false;
  return first.find_first_not_of("0123456789+-_eExXoObB") != std::string::npos;
}

// Call once per line of a value, in order: depth and openDelimiter carry over, and once invalid is
// set further calls change nothing.
void scanTOMLValueState::feed(std::string_view raw) {
  std::string_view line = dropLineEnd(raw);
  size_t i = 0;
  while (i < line.size() && !invalid) {
    char c = line[i];
    if (openDelimiter) {
      if (openDelimiter == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (c != openDelimiter) {
        ++i;
        continue;
      }
      size_t run = 0;
      while (i + run < line.size() && line[i + run] == openDelimiter) ++run;
      // The three opening quotes were passed before, so a run of three to five closes the string,
      // with up to two quotes of content.
      if (run > 5) invalid = true;
      else if (run >= 3) openDelimiter = 0;
      i += run;
      continue;
    }
    if (c == '"' || c == '\'') {
      if (line.substr(i, 3) == std::string(3, c)) {
        openDelimiter = c;
        i += 3;
        continue;
      }
      size_t close = quotedRunEnd(line, i);
      if (close == std::string_view::npos) {
        invalid = true;
        return;
      }
      i = close + 1;
      continue;
    }
    if (c == '#') return;
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (--depth < 0) invalid = true;
    }
    ++i;
  }
}

std::optional<std::vector<tomlEntry>> scanTOMLEntries(std::string_view text) {
  std::vector<std::string_view> lines;
  // Each piece keeps its newline, and a last line without one is kept too; the joined entries
  // could not give the text back otherwise.
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::vector<tomlEntry> entries;
  entries.reserve(lines.size());
  std::string table, rawTable;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trimTOMLSpace(line);
    tomlEntry e;
    e.text = std::string(line);
    if (t.empty()) {
      e.kind = tomlEntryKind::blank;
    } else if (t[0] == '#') {
      e.kind = tomlEntryKind::comment;
    } else if (t[0] == '[') {
      if (!wellFormedTOMLHeader(t)) return std::nullopt;
      e.kind = tomlEntryKind::header;
      rawTable = rawTOMLHeaderName(t);
      table = canonicalTOMLPath(rawTable);
    } else {
      size_t eq = findOutsideQuotes(t, '=');
      if (eq == std::string_view::npos) return std::nullopt;
      auto parts = splitTOMLDottedKey(t.substr(0, eq));
      if (!parts) return std::nullopt;
      e.kind = tomlEntryKind::keyValue;
      e.key = joinTOMLPath(*parts);
      e.rawKey = std::string(trimTOMLSpace(t.substr(0, eq)));
      e.value = std::string(t.substr(eq + 1));
      scanTOMLValueState st;
      st.feed(e.value);
      while (!st.invalid && st.open()) {
        if (i + 1 >= lines.size()) return std::nullopt;
        std::string_view next = lines[i + 1];
        // With a bracket still open, a line like [b] could be an element or the next table.
        // Reading on might swallow that table, so the text is refused. Inside a multi-line string
        // such a line is plain content.
        if (!st.openDelimiter && looksLikeTOMLHeader(trimTOMLSpace(next))) return std::nullopt;
        ++i;
        // text gets the raw line with its own ending, while value gets a plain newline and the
        // line without its ending.
        e.text += next;
        e.value += '\n';
        e.value += dropLineEnd(next);
        st.feed(next);
      }
      if (st.invalid) return std::nullopt;
    }
    e.table = table;
    e.rawTable = rawTable;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Cuts the table at its top-level commas and keeps each item's raw text beside its split key.
// Values are stepped over, not decoded.
std::optional<tomlInlineTable> parseTOMLInlineTable(std::string_view value, bool allowNested) {
  std::string_view v = trimTOMLSpace(value);
  if (v.empty() || v[0] != '{' || v.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  tomlInlineTable out;
  auto addItem = [&](std::string_view raw) {
    raw = trimTOMLSpace(raw);
    // Lets {} and a trailing comma through without adding an item.
    if (raw.empty()) return true;
    size_t eq = findOutsideQuotes(raw, '=');
    if (eq == std::string_view::npos) return false;
    auto path = splitTOMLDottedKey(raw.substr(0, eq));
    if (!path) return false;
    out.items.push_back({std::string(raw), std::move(*path)});
    return true;
  };
  int depth = 0;
  size_t itemStart = 1;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"' || c == '\'') {
      // quotedRunEnd would take the first two of three quotes as an empty string.
      if (v.substr(i, 3) == std::string(3, c)) return std::nullopt;
      i = quotedRunEnd(v, i);
      if (i == std::string_view::npos) return std::nullopt;
      continue;
    }
    if (c == '#') return std::nullopt;
    if (c == '[' || c == '{') {
      // Depth 1 is the table itself, so a nested table or array starts at 2.
      if (++depth >= 2 && !allowNested) return std::nullopt;
      continue;
    }
    // In { a = 1, "c.d" = [1, 2] } the second comma is at depth 2 and does not cut.
    if (c == ',' && depth == 1) {
      if (!addItem(v.substr(itemStart, i - itemStart))) return std::nullopt;
      itemStart = i + 1;
      continue;
    }
    if (c == ']' || c == '}') {
      if (depth > 1) {
        --depth;
        continue;
      }
      if (depth == 1 && c == '}') {
        if (!addItem(v.substr(itemStart, i - itemStart))) return std::nullopt;
        std::string_view after = trimTOMLSpace(v.substr(i + 1));
        if (!after.empty() && after[0] != '#') return std::nullopt;
        out.trailingComment = std::string(after);
        return out;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kavrino::extensions
