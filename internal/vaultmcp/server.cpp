/*
 * Serves an Obsidian vault to an MCP client as JSON requests and responses, one per line. Run cuts
 * the input into lines, handleLine parses and triages a line, handle picks the method, and call
 * turns a tool's arguments into a Vault operation and the outcome into text. One spec table feeds
 * both the advertised tool list and the read-only refusal, so its names must agree with the
 * branches in call. A line over the size limit is not kept; a byte scanner picks out its id and
 * method so that a refusal can still be addressed.
 */
#include "internal/vaultmcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_cursor.h"
#include "base/memory.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::vaultmcp {
namespace {

using base::Json;

// The first entry doubles as the fallback offered to a client that asks for a version not listed
// here, so the order matters: put the preferred version first.
constexpr std::string_view protocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Bounds the text read_note returns in one answer, not what it reads. The header reports it as
// 262144 / 1024 = 256 KB.
constexpr size_t kReadBodyCap = 262144;
// Size of one read from the input. Sixteen times this, 1 MiB, is also the capacity above which the
// line buffer is shrunk after a request.
constexpr size_t kInputBuffer = 65536;
// Free heap kept after a request before it is given back to the system.
constexpr size_t kRetainedFreeHeap = 4 << 20;

struct PropertySpec {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// One tool as the client sees it. The views point at string literals, so they stay valid for the
// life of the process; do not fill them from temporary strings.
struct vaultToolSpec {
  std::string_view name;
  std::string_view description;
  // Decides two things: whether a read-only vault lists the tool, and whether call refuses it
  // there. A tool that changes notes must have false here.
  bool readOnly;
  std::vector<PropertySpec> properties;
  // Only advertised in the schema. call does not check it: a missing string argument reaches the
  // vault as an empty string.
  std::vector<std::string_view> required;
};

// The table is built on the first call and then never changes, so the pointers findSpec returns
// into it stay valid. A new tool needs an entry here and a branch in call; a branch without an
// entry would run but would be neither listed nor refused on a read-only vault.
const std::vector<vaultToolSpec>& vaultToolSpecs() {
  static const std::vector<vaultToolSpec> specs = {
      {"list_notes",
       "List the files in the vault (or one folder of it), notes first.",
       true,
       {{"folder", "string", "Folder relative to the vault. Omit for the whole vault."},
        {"recursive", "boolean", "Include subfolders (default true)."},
        {"limit", "integer", "Maximum files to return (default 500)."}},
       {}},
      {"read_note",
       "Read a note. `path` is relative to the vault (\"Projects/Game.md\"), or a note name like a [[link]] (\"Game\").",
       true,
       {{"path", "string", "Note path or name."},
        {"start_line", "integer", "First line to return (1-based). Optional."},
        {"end_line", "integer", "Last line to return. Optional."}},
       {"path"}},
      {"search_notes",
       "Search note names and text. Returns matching lines as path:line: text.",
       true,
       {{"query", "string", "Text to find (or a regular expression with regex=true). Search \"#tag\" to find a tag."},
        {"folder", "string", "Only search this folder. Optional."},
        {"regex", "boolean", "Treat query as a regular expression."},
        {"case_sensitive", "boolean", "Match case (default false)."},
        {"limit", "integer", "Maximum matches (default 50)."}},
       {"query"}},
      {"list_tags",
       "List every tag in the vault (frontmatter tags and inline #tags) with how many notes use it.",
       true,
       {},
       {}},
      {"get_links",
       "Show the links in a note and the notes that link to it (backlinks).",
       true,
       {{"path", "string", "Note path or name."}},
       {"path"}},
      {"write_note",
       "Create a note (folders are created as needed). Fails if it exists unless overwrite=true. \".md\" is added when "
       "the path has no extension.",
       false,
       {{"path", "string", "Note path relative to the vault, e.g. \"Ideas/Boss fight.md\"."},
        {"content", "string", "Full Markdown content."},
        {"overwrite", "boolean", "Replace the note if it already exists."}},
       {"path", "content"}},
      {"edit_note",
       "Replace exact text in a note. old_text must appear exactly once unless replace_all=true; read the note first.",
       false,
       {{"path", "string", "Note path or name."},
        {"old_text", "string", "Exact text to replace."},
        {"new_text", "string", "Replacement text."},
        {"replace_all", "boolean", "Replace every occurrence."}},
       {"path", "old_text", "new_text"}},
      {"append_note",
       "Add text to the end of a note, or to the end of one heading's section. Creates the note if it doesn't exist "
       "(without heading).",
       false,
       {{"path", "string", "Note path or name."},
        {"content", "string", "Markdown to add."},
        {"heading", "string", "Add at the end of this heading's section instead of the end of the note. Optional."}},
       {"path", "content"}},
      {"move_note",
       "Rename or move a note. Links to it in other notes are updated, as Obsidian does.",
       false,
       {{"path", "string", "Current note path or name."},
        {"new_path", "string", "New path relative to the vault."},
        {"update_links", "boolean", "Update [[links]] to the note in other notes (default true)."}},
       {"path", "new_path"}},
      {"delete_note",
       "Move a note to the vault's .trash folder (it can be restored from there).",
       false,
       {{"path", "string", "Note path or name."}},
       {"path"}},
  };
  return specs;
}

const vaultToolSpec* findSpec(std::string_view name) {
  for (const auto& s : vaultToolSpecs()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// from an empty argument. args must be a JSON object, which handle checks before it calls a tool.
std::string argString(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Accepts the string "true" in any ASCII case for clients that quote their booleans. Any other
// string gives false even when def is true, while a number or null gives def.
bool argBool(const Json& args, std::string_view key, bool def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return base::equalFoldAscii(it->get<std::string>(), "true");
  return def;
}

std::string localDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // localtime_r returns null when the year does not fit its result; a placeholder keeps the
  // listing going with a column of the same width.
  if (::localtime_r(&t, &tm) == nullptr) return "0000-00-00";
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string joinOrNone(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  return fmt::format("{}", fmt::join(items, ", "));
}

// The line that names notes a whole-vault scan left out; empty when there are none.
std::string notScannedLine(const std::vector<std::string>& notes) {
  if (notes.empty()) return "";
  return fmt::format("Not scanned (over {} MB): {}\n", kLargeNoteCap / (1024 * 1024), fmt::join(notes, ", "));
}

// Finds the top-level "id" and "method" of a request line too long to keep, one byte at
// a time, so that the refusal can still answer the request's own id.
class TopLevelScanner {
 public:
  // May be called with pieces of any size: all state lives in the members, so a key or value split
  // between two reads is still recognised.
  void feed(std::string_view s) {
    for (char c : s) step(c);
  }
  // First byte that is not white space, or 0 while there was none. Run answers an oversized line
  // only when this is an opening brace.
  char first() const { return first_; }
  // Raw JSON of the id; empty when none was found.
  std::string id() const {
    // The capture is raw text, so it is parsed here to reject what cannot be an id, such as true
    // or a broken number. The raw form is returned because it goes back into the response
    // unchanged.
    auto v = base::parseJson(id_);
    if (!v || !(v->is_string() || v->is_number() || v->is_null())) return "";
    return id_;
  }
  // Whether the line has an id member, whatever its value.
  bool sawID() const { return sawID_; }
  std::string method() const {
    auto v = base::parseJson(method_);
    if (!v || !v->is_string()) return "";
    return v->get<std::string>();
  }

 private:
  // Keys are compared only with "id" and "method", so a longer key need not be held; it is
  // recorded as an empty name that matches neither.
  static constexpr size_t kKeyCap = 16;
  static constexpr size_t kValueCap = 1024;

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void finishCapture() {
    capturing_ = false;
    // A value that was cut short is dropped, not stored. The refusal then carries a null id, which
    // is better than a shortened id that could belong to another request.
    if (captureOverflow_) return;
    if (captureKey_ == "id") id_ = captured_;
    if (captureKey_ == "method") method_ = captured_;
  }

  // Advances the state machine by one byte. The order of the tests matters: a value being captured
  // comes first, then a string being skipped, and only then the structural characters, so braces,
  // commas and colons inside strings never change the depth.
  void step(char c) {
    if (first_ == 0) {
      if (isSpace(c)) return;
      first_ = c;
    }
    if (capturing_) {
      if (captureString_) {
        // startCapture has already stored the opening quote and the closing one is added here, so
        // the capture is a complete JSON string that id() and method() can parse.
        if (captured_.size() < kValueCap) captured_ += c; else captureOverflow_ = true;
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          finishCapture();
        }
        return;
      }
      if (c != ',' && c != '}' && c != ']' && !isSpace(c)) {
        if (captured_.size() < kValueCap) captured_ += c; else captureOverflow_ = true;
        return;
      }
      // An unquoted value has no end mark of its own, so the byte that ends it must still be
      // handled below. In {"id":7,"method":"x"} the comma stores 7 as the id and then goes on to
      // set expectKey_, without which "method" would not be seen as a key.
      finishCapture();
    }
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inKey_) {
          inKey_ = false;
          lastKey_ = keyOverflow_ ? "" : key_;
        }
        return;
      }
      if (inKey_) {
        if (key_.size() < kKeyCap) key_ += c; else keyOverflow_ = true;
      }
      return;
    }
    if (isSpace(c)) return;
    // True for the first byte of a member's value in the outermost object. White space returned
    // above, so afterColon_ survives blanks between the colon and the value and is used up by the
    // first real byte.
    bool valueStart = depth_ == 1 && afterColon_;
    afterColon_ = false;
    // Set before the kind of value is known, so an id that is an object, an array or too long
    // still counts as present. The line is then refused with a null id and not taken for a
    // notification.
    if (valueStart && lastKey_ == "id") sawID_ = true;
    switch (c) {
      case '"':
        if (valueStart && (lastKey_ == "id" || lastKey_ == "method")) {
          startCapture(c, true);
          return;
        }
        inString_ = true;
        // At depth 1 a string is a key only after the opening brace or a comma. Clearing
        // expectKey_ afterwards keeps a string value from being read as the next key.
        if (depth_ == 1 && expectKey_) {
          inKey_ = true;
          keyOverflow_ = false;
          key_.clear();
          expectKey_ = false;
        }
        return;
      case '{':
      case '[':
        ++depth_;
        // depth_ is already raised, so this holds only for the outermost object; opening a nested
        // one clears the flag, and the next comma back at depth 1 sets it again.
        expectKey_ = depth_ == 1 && c == '{';
        return;
      case '}':
      case ']':
        --depth_;
        return;
      case ':':
        afterColon_ = depth_ == 1;
        return;
      case ',':
        expectKey_ = depth_ == 1;
        return;
      default:
        // Reached by numbers and by the words null, true and false. Only an id is captured in this
        // form, since a method has to be a string.
        if (valueStart && lastKey_ == "id") startCapture(c, false);
        return;
    }
  }

  void startCapture(char c, bool isString) {
    capturing_ = true;
    captureString_ = isString;
    captureOverflow_ = false;
    escape_ = false;
    captureKey_ = lastKey_;
    captured_.assign(1, c);
  }

  char first_ = 0;
  int depth_ = 0;
  bool inString_ = false, escape_ = false, inKey_ = false, keyOverflow_ = false;
  bool expectKey_ = false, afterColon_ = false;
  std::string key_, lastKey_;
  bool capturing_ = false, captureString_ = false, captureOverflow_ = false;
  std::string captureKey_, captured_;
  std::string id_, method_;
  bool sawID_ = false;
};

// A failed tool is still a successful response at the protocol level; isError marks the text as an
// error message and is left out otherwise.
Json textResult(std::string_view text, bool isError) {
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", std::string(text)}}});
  if (isError) result["isError"] = true;
  return result;
}

}  // namespace

// Blocks until some bytes arrive and returns how many, possibly fewer than n; 0 means end of
// input. A read interrupted by a signal is tried again, and errno is copied at once, before
// another call can change it.
base::Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    int err = errno;
    if (err == EINTR) continue;
    return base::fail(base::errnoError("read", err));
  }
}

// write may accept only part of the data, so the loop drops what was taken and sends the rest.
// After an error part of a response may already be out, so the stream cannot be resumed at a line
// boundary.
base::Status FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return base::fail(base::errnoError("write", err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads a positive integer leniently: 2.9 gives 2, and the string "12abc" gives 12. Zero, negative
// and unreadable values give def, so callers can use def 0 to mean "not given". Values above max
// become max, for example 9999 with max 5000 gives 5000; max 0 means no upper bound. def itself is
// not checked against max.
int64_t argInt(const Json& args, std::string_view key, int64_t def, int64_t max) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto it = args.find(key);
  if (it == args.end()) return def;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    v = u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // Converting a double outside the int64_t range is undefined, so large values are clamped
    // first. The bound lies a little under the true maximum of about 9.223e18.
    if (d >= 9.2e18) {
      v = kMax;
    } else if (d <= -9.2e18) {
      v = -kMax;
    } else {
      v = static_cast<int64_t>(d);
    }
  } else if (it->is_string()) {
    std::string s = it->get<std::string>();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      int digit = s[i] - '0';
      // Tests before multiplying, so v * 10 + digit cannot overflow. Once v has reached kMax it
      // stays there for all further digits.
      v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
    }
    if (negative) v = -v;
  } else {
    return def;
  }
  if (v <= 0) return def;
  if (max > 0 && v > max) return max;
  return v;
}

// For headings only: a folder that cannot be cleaned, or that cleans to the empty path, is
// described as the whole vault.
std::string describeFolder(const Vault& v, std::string_view folder) {
  auto rel = v.cleanRel(folder);
  if (!rel || rel->empty()) return "vault " + base::goQuote(v.Name);
  return base::goQuote(*rel) + " of vault " + base::goQuote(v.Name);
}

// Units are steps of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KB".
std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
}

std::string Server::instructions() const {
  return fmt::format(
      "The user's Obsidian vault {} ({}). Notes are Markdown files; paths are relative to the vault, and a note can "
      "also be named the way an [[internal link]] names it. Link notes with [[Note name]] and tag them with #tags, the "
      "way Obsidian does. {} Use search_notes or list_notes to find notes before reading them.",
      base::goQuote(vault_.Name), vault_.Root,
      vault_.ReadOnly ? "It is connected read-only: you can read and search notes but not change them."
                      : "You can read and change notes.");
}

Json Server::tools() const {
  Json list = Json::array();
  for (const auto& spec : vaultToolSpecs()) {
    // Hiding the tool is only a courtesy to the client; call refuses it again, since a client can
    // name a tool that was not listed.
    if (vault_.ReadOnly && !spec.readOnly) continue;
    Json properties = Json::object();
    for (const auto& p : spec.properties) {
      properties[std::string(p.name)] = Json{{"type", std::string(p.type)}, {"description", std::string(p.description)}};
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!spec.required.empty()) {
      Json required = Json::array();
      for (auto r : spec.required) required.push_back(std::string(r));
      schema["required"] = std::move(required);
    }
    Json tool = Json::object();
    tool["name"] = std::string(spec.name);
    tool["description"] = std::string(spec.description);
    tool["inputSchema"] = std::move(schema);
    tool["annotations"] = Json{{"readOnlyHint", spec.readOnly}, {"destructiveHint", spec.name == "delete_note"}};
    list.push_back(std::move(tool));
  }
  return list;
}

// Runs one tool and returns the text for the client; failures come back as errors that handle
// turns into an error result. The read-only test stands before the branches so that no changing
// tool reaches the vault. An unknown name has no spec, passes that test and falls through to the
// last line.
base::Result<std::string> Server::call(std::string_view name, const Json& args) const {
  const vaultToolSpec* spec = findSpec(name);
  if (vault_.ReadOnly && spec != nullptr && !spec->readOnly) return base::fail(std::string(kReadOnlyMessage));

  if (name == "list_notes") {
    std::string folder = argString(args, "folder");
    int64_t limit = argInt(args, "limit", 500, 5000);
    auto [files, status] = vault_.List(folder, argBool(args, "recursive", true));
    if (!status) return base::fail(status.error());
    std::string out = fmt::format("{} files in {}\n", files.size(), describeFolder(vault_, folder));
    // argInt never gives less than 1 here, so the cast to size_t cannot wrap. With 620 files and
    // the default limit, 500 are listed and the last line says 120 more.
    size_t shown = std::min(files.size(), static_cast<size_t>(limit));
    for (size_t i = 0; i < shown; ++i) {
      const auto& f = files[i];
      out += fmt::format("{}  ({}, {})\n", f.Path, formatSize(f.Size), localDate(f.ModTime));
    }
    if (shown < files.size()) out += fmt::format("… {} more (narrow with folder)\n", files.size() - shown);
    return out;
  }

  if (name == "read_note") {
    int64_t start = argInt(args, "start_line", 0, 0);
    int64_t end = argInt(args, "end_line", 0, 0);
    auto note = vault_.Read(argString(args, "path"));
    if (!note) return base::fail(note.error());
    std::string_view text = note->text;
    // Counts the piece after the last newline as a line, so "a\nb\n" has 3 lines, the last one
    // empty. The range code below relies on there being exactly lines - 1 newlines.
    int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::string header;
    std::string_view body = text;
    int64_t first = 1;
    if (start <= 0 && end <= 0) {
      header = fmt::format("{} ({} lines)", note->path, lines);
    } else {
      // A missing end, or one past the last line, means the last line. This must come before the
      // comparison with start, which then also catches a start beyond the note.
      if (end < 1 || end > lines) end = lines;
      if (start < 1) start = 1;
      if (start > end) {
        return base::fail(fmt::format("start_line {} is past the end of {} ({} lines)", start, base::goQuote(note->path),
                                      lines));
      }
      // Byte range from the start of line `start` to the end of line `end`.
      size_t from = 0;
      // start is at most lines here, so each find succeeds. A failed one would return npos, and
      // adding 1 would wrap to the start of the note.
      for (int64_t l = 1; l < start; ++l) from = text.find('\n', from) + 1;
      size_t to = from;
      for (int64_t l = start; l <= end; ++l) {
        size_t nl = text.find('\n', to);
        if (nl == std::string_view::npos) {
          to = text.size();
          break;
        }
        // The newline of the last line is left out, the others are kept. For "a\nb\nc" with start
        // and end 2, from is 2 and to is 3, giving "b"; with end 3, the search finds no newline
        // and to becomes 5, giving "b\nc".
        to = l == end ? nl : nl + 1;
      }
      body = text.substr(from, to - from);
      first = start;
      header = fmt::format("{} lines {}-{} of {}", note->path, start, end, lines);
    }
    if (body.size() > kReadBodyCap) {
      size_t cut = body.substr(0, kReadBodyCap).rfind('\n');
      if (cut == std::string_view::npos || cut == 0) cut = kReadBodyCap;
      body = body.substr(0, cut);
      header += fmt::format(" — cut at {} KB; continue with start_line={}", kReadBodyCap / 1024,
                            first + static_cast<int64_t>(std::count(body.begin(), body.end(), '\n')) + 1);
    } else if (note->truncated) {
      header += fmt::format(" — the note is over {} MB; only the start was read", kReadCap / (1024 * 1024));
    }
    std::string out = header;
    out += "\n\n";
    out.append(body);
    return out;
  }

  if (name == "search_notes") {
    std::vector<std::string> notScanned;
    auto found = vault_.Search(argString(args, "query"), argString(args, "folder"), argBool(args, "regex", false),
                               argBool(args, "case_sensitive", false),
                               static_cast<int>(argInt(args, "limit", 50, 500)), &notScanned);
    if (!found) return base::fail(found.error());
    const auto& [hits, more] = *found;
    // Notes that were not scanned are named even without a match, so the client does not take the
    // answer as covering them.
    if (hits.empty()) return "No matches." + (notScanned.empty() ? "" : "\n" + notScannedLine(notScanned));
    std::string out;
    for (const auto& h : hits) {
      // Line numbers start at 1; 0 marks a hit on the note's name, which has no text to show.
      if (h.Line == 0) {
        out += fmt::format("{}  (name matches)\n", h.Path);
      } else {
        out += fmt::format("{}:{}: {}\n", h.Path, h.Line, h.Text);
      }
    }
    if (more) out += "… more matches; raise limit or narrow the query\n";
    out += notScannedLine(notScanned);
    return out;
  }

  if (name == "list_tags") {
    std::vector<std::string> notScanned;
    auto tags = vault_.Tags(&notScanned);
    if (!tags) return base::fail(tags.error());
    if (tags->empty()) return "No tags in the vault." + (notScanned.empty() ? "" : "\n" + notScannedLine(notScanned));
    std::string out;
    for (const auto& t : *tags) out += fmt::format("#{}  {}\n", t.Tag, t.Count);
    out += notScannedLine(notScanned);
    return out;
  }

  if (name == "get_links") {
    auto links = vault_.Links(argString(args, "path"));
    if (!links) return base::fail(links.error());
    std::string out = fmt::format("{}\nLinks to ({}): {}\nLinked from ({}): {}", links->path, links->outgoing.size(),
                                  joinOrNone(links->outgoing), links->backlinks.size(), joinOrNone(links->backlinks));
    // This text does not end in a newline, unlike the search and tag listings, so one is added
    // before the extra line.
    if (!links->notScanned.empty()) out += "\n" + notScannedLine(links->notScanned);
    return out;
  }

  if (name == "write_note") {
    auto written = vault_.Write(argString(args, "path"), argString(args, "content"), argBool(args, "overwrite", false));
    if (!written) return base::fail(written.error());
    return (written->second ? "Replaced " : "Created ") + written->first;
  }

  if (name == "edit_note") {
    auto edited = vault_.Edit(argString(args, "path"), argString(args, "old_text"), argString(args, "new_text"),
                              argBool(args, "replace_all", false));
    if (!edited) return base::fail(edited.error());
    return fmt::format("Edited {} ({} replacement(s))", edited->first, edited->second);
  }

  if (name == "append_note") {
    auto appended = vault_.Append(argString(args, "path"), argString(args, "content"), argString(args, "heading"));
    if (!appended) return base::fail(appended.error());
    return "Appended to " + *appended;
  }

  if (name == "move_note") {
    auto moved = vault_.Move(argString(args, "path"), argString(args, "new_path"), argBool(args, "update_links", true));
    if (!moved) return base::fail(moved.error());
    std::string out =
        fmt::format("Moved {} to {}; updated links in {} note(s)", moved->oldPath, moved->newPath, moved->rewritten);
    if (!moved->notScanned.empty()) {
      // Links in these notes may still name the old path: say so rather than claim them.
      out += "\nLinks in these notes were not updated. " + notScannedLine(moved->notScanned);
    }
    return out;
  }

  if (name == "delete_note") {
    auto deleted = vault_.Delete(argString(args, "path"));
    if (!deleted) return base::fail(deleted.error());
    return fmt::format("Moved {} to {}", deleted->first, deleted->second);
  }

  return base::fail("unknown tool " + base::goQuote(name));
}

// Builds the response for a request that triage let through. Errors of the protocol, such as an
// unknown method or bad params, become error responses; a tool that fails becomes a normal result
// marked as an error, so its message reaches the caller as tool output.
mcpwire::Response Server::handle(const mcpwire::Request& req) const {
  if (req.Method == "ping") return mcpwire::resultResponse(req.ID, "{}");

  if (req.Method == "initialize") {
    std::string_view version = protocolVersions[0];
    std::string asked;
    // Absent params are parsed as null, which is not an object, so asked stays empty, matches no
    // listed version and the first one is offered.
    if (auto params = base::parseJsonWithin(req.Params.empty() ? "null" : req.Params); params && params->is_object()) {
      if (auto it = params->find("protocolVersion"); it != params->end() && it->is_string()) asked = it->get<std::string>();
    }
    for (auto v : protocolVersions) {
      if (v == asked) version = v;
    }
    Json result = Json::object();
    result["protocolVersion"] = std::string(version);
    result["capabilities"] = Json{{"tools", Json::object()}};
    result["serverInfo"] = Json{{"name", "obsidian"}, {"title", "Obsidian"}, {"version", "1.0.0"}};
    result["instructions"] = instructions();
    return mcpwire::resultResponse(req.ID, base::dumpJson(result));
  }

  if (req.Method == "tools/list") {
    Json result = Json::object();
    result["tools"] = tools();
    return mcpwire::resultResponse(req.ID, base::dumpJson(result));
  }

  if (req.Method == "tools/call") {
    auto params = mcpwire::parseToolCallParams(req.Params);
    if (!params) return mcpwire::errorResponse(req.ID, -32602, "invalid tools/call params");
    auto args = base::parseJsonWithin(params->Arguments);
    // call looks up its arguments by key, so anything but an object is turned away here.
    if (!args || !args->is_object()) return mcpwire::errorResponse(req.ID, -32602, "invalid tools/call params");
    base::Result<std::string> text;
    try {
      text = call(params->Name, *args);
    } catch (const std::bad_alloc&) {
      // Only this call fails; the server goes on with the next request.
      text = base::fail("out of memory while handling " + base::goQuote(params->Name));
    }
    Json result = text ? textResult(*text, false) : textResult("Error: " + text.error().text(), true);
    return mcpwire::resultResponse(req.ID, base::dumpJson(result));
  }

  return mcpwire::errorResponse(req.ID, -32601, "method not found: " + req.Method);
}

// Writes at most one response, ended by a newline. Blank lines and requests that triage ignores
// get none, while an unreadable line is still answered. The status reports only whether the output
// could be written: a failed tool call is not a failure here.
base::Status Server::handleLine(std::string_view line) {
  std::string_view trimmed = base::trimSpace(line);
  if (trimmed.empty()) return {};
  auto req = mcpwire::parseRequest(trimmed);
  if (!req) return out_.write(mcpwire::encodeResponse(mcpwire::unreadableRequestResponse(trimmed)) + "\n");
  auto triage = mcpwire::triageRequest(*req);
  if (triage.kind == mcpwire::Triage::Kind::kIgnore) return {};
  bool refused = triage.kind == mcpwire::Triage::Kind::kRefuse;
  return out_.write(mcpwire::encodeResponse(refused ? triage.refusal : handle(*req)) + "\n");
}

// Serves until the input ends, which is success, or until a read or write fails. line holds the
// current request until it grows too long; from then on oversized is set and the bytes go to
// scanner instead, until finishLine resets both.
base::Status Server::Run() {
  std::string line;
  bool oversized = false;
  TopLevelScanner scanner;

  auto finishLine = [&]() -> base::Status {
    base::Status status;
    if (oversized) {
      // As for a line that fits: a notification (a method and no id) is never answered.
      if (scanner.first() == '{' && (scanner.sawID() || scanner.method().empty())) {
        std::string id = scanner.id();
        auto resp = mcpwire::errorResponse(id.empty() ? "null" : id, -32600,
                                           fmt::format("request line is longer than {} bytes", kMaxRequestLine));
        status = out_.write(mcpwire::encodeResponse(resp) + "\n");
      }
      scanner = TopLevelScanner();
      oversized = false;
    } else {
      status = handleLine(line);
    }
    line.clear();
    // clear keeps the storage, so after one very large request the buffer would stay that large.
    // Buffers up to 1 MiB are kept for reuse.
    if (line.capacity() > kInputBuffer * 16) line.shrink_to_fit();
    // A whole-vault scan or a large note leaves tens of MiB free in the allocator; an
    // agent host keeps this process for hours, mostly idle.
    base::releaseFreeHeapAbove(kRetainedFreeHeap);
    return status;
  };

  std::vector<char> buf(kInputBuffer);
  for (;;) {
    auto n = in_.read(buf.data(), buf.size());
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      // One read may hold several lines or only a piece of one. Without a newline, part is the
      // rest of the chunk and waits in line or scanner for the next read.
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!oversized && line.size() + part.size() > kMaxRequestLine) {
        // Too long to hold: keep only what is needed to answer it.
        oversized = true;
        // The scanner must see the line from its first byte, so what was buffered is fed before
        // the current part; the depth and the keys would be wrong otherwise.
        scanner.feed(line);
        line = std::string();
      }
      if (oversized) {
        scanner.feed(part);
      } else {
        line.append(part);
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (auto s = finishLine(); !s) return s;
    }
  }
  // The last line may end with the input and not with a newline; it is answered all the same.
  if (oversized || !line.empty()) return finishLine();
  return {};
}

}  // namespace kavrino::vaultmcp
