/*
 * Turns the harness records into JSON text and back. Execute requests and responses are parsed
 * into a Json tree by objectOf and then copied field by field through ObjectReader; desktop
 * messages are read straight from the text with a cursor. On either path a value of the wrong type
 * does not stop the reading, but the first one is remembered and makes the whole decode fail, so
 * callers get no half-filled record. The encoders append members in a fixed order, which makes
 * equal records give equal text.
 */
#include "internal/harness/records.h"

#include <fmt/format.h>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/json_members.h"

namespace kavrino::harness {
namespace {

using base::Json;

// Reads members of one JSON object into typed fields, remembering the first mismatch.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& obj) : obj_(obj) {}

  // A missing or null member leaves out untouched, so the record's default stands; the same holds
  // after a mismatch, which is only noted.
  void text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return mismatch(key, "string");
    out = v->get<std::string>();
  }
  void integer(const char* key, int64_t& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    // Unsigned values must be tested first, since the library also counts them as integers and a
    // large one would turn negative in int64_t. 9223372036854775807 is taken, one more is a
    // mismatch.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return mismatch(key, "integer");
      out = static_cast<int64_t>(u);
      return;
    }
    // Negative whole numbers arrive here. A number written with a fraction, even 2.0, is a float
    // to the parser and is refused.
    if (!v->is_number_integer()) return mismatch(key, "integer");
    out = v->get<int64_t>();
  }
  void boolean(const char* key, bool& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return mismatch(key, "boolean");
    out = v->get<bool>();
  }

  base::Status status() const { return status_; }

 private:
  // Treats null like a missing key. The pointer leads into obj_ and is valid only as long as that
  // object is.
  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const char* want) {
    // status_ stays good until the first mismatch; later ones do not replace it, so the error
    // names the earliest field read.
    if (status_) status_ = base::fail(base::Error(std::string("json: ") + key + " must be a " + want, "json"));
  }

  // Not owned: the Json must outlive the reader.
  const Json& obj_;
  base::Status status_;
};

// The object of a JSON text; null decodes as an empty object, as into a struct. The text
// comes from another process: what it builds is bounded by its size.
base::Result<Json> objectOf(std::string_view text) {
  auto v = base::parseJsonWithin(text);
  if (!v) return base::fail(v.error());
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return base::fail(base::Error("json: not an object", "json"));
  // Moves the tree out of the result, which would otherwise be copied whole.
  return std::move(*v);
}

}  // namespace

// The aliases stay apart: with both "command" and "cmd" given, both fields are filled and the
// choice is left to the caller.
base::Result<kavrinoHarnessExecuteRequest> decodeExecuteRequest(std::string_view json) {
  auto obj = objectOf(json);
  if (!obj) return base::fail(obj.error());
  kavrinoHarnessExecuteRequest r;
  ObjectReader in(*obj);
  in.text("command", r.Command);
  in.text("cmd", r.Cmd);
  in.text("workdir", r.Workdir);
  in.text("cwd", r.CWD);
  in.integer("timeout_ms", r.TimeoutMS);
  in.integer("yield_time_ms", r.YieldTimeMS);
  in.integer("max_output_bytes", r.MaxOutputBytes);
  in.integer("max_output_tokens", r.MaxOutputTokens);
  // One check after all the reads is enough, because the reader keeps the first mismatch.
  if (auto s = in.status(); !s) return base::fail(s.error());
  return r;
}

// Zero and empty values are left out, so a default record becomes "{}" and decodes to the same
// defaults again.
std::string encodeExecuteRequest(const kavrinoHarnessExecuteRequest& r) {
  std::string j = "{";
  base::addStringIfSet(j, "command", r.Command);
  base::addStringIfSet(j, "cmd", r.Cmd);
  base::addStringIfSet(j, "workdir", r.Workdir);
  base::addStringIfSet(j, "cwd", r.CWD);
  base::addIntIfSet(j, "timeout_ms", r.TimeoutMS);
  base::addIntIfSet(j, "yield_time_ms", r.YieldTimeMS);
  base::addIntIfSet(j, "max_output_bytes", r.MaxOutputBytes);
  base::addIntIfSet(j, "max_output_tokens", r.MaxOutputTokens);
  return j + '}';
}

// No key is required: "{}" and null both decode as exit code 0 without output.
base::Result<kavrinoHarnessExecuteResponse> decodeExecuteResponse(std::string_view json) {
  auto obj = objectOf(json);
  if (!obj) return base::fail(obj.error());
  kavrinoHarnessExecuteResponse r;
  ObjectReader in(*obj);
  in.text("type", r.Type);
  in.text("request_id", r.RequestID);
  in.text("stdout", r.Stdout);
  in.text("stderr", r.Stderr);
  in.integer("exit_code", r.ExitCode);
  in.integer("duration_ms", r.DurationMS);
  in.text("error", r.Error);
  in.boolean("timed_out", r.TimedOut);
  in.boolean("truncated", r.Truncated);
  if (auto s = in.status(); !s) return base::fail(s.error());
  return r;
}

std::string encodeExecuteResponse(const kavrinoHarnessExecuteResponse& r) {
  std::string j = "{";
  base::addStringIfSet(j, "type", r.Type);
  base::addStringIfSet(j, "request_id", r.RequestID);
  base::addStringIfSet(j, "stdout", r.Stdout);
  base::addStringIfSet(j, "stderr", r.Stderr);
  // Written even when zero, so that success is stated and not merely implied by a missing key.
  base::appendJsonMember(j, "exit_code", std::to_string(r.ExitCode));
  base::addIntIfSet(j, "duration_ms", r.DurationMS);
  base::addStringIfSet(j, "error", r.Error);
  base::addTrueIfSet(j, "timed_out", r.TimedOut);
  base::addTrueIfSet(j, "truncated", r.Truncated);
  return j + '}';
}

base::Result<kavrinoHarnessWSMessage> decodeWSMessage(std::string_view json) {
  // Read straight from the text, like every desktop message: what the desktop sends
  // besides these members is skipped unbuilt, and what they keep is bounded by the
  // message's budget.
  using Kind = base::JsonCursor::Kind;
  base::JsonCursor c(json);
  kavrinoHarnessWSMessage m;
  const Kind top = c.peek();
  // A lone null is an empty message, but finish() must still confirm that nothing follows it.
  if (top == Kind::Null) {
    if (c.readNull() && c.finish()) return m;
    return base::fail(c.error());
  }
  if (top != Kind::Object) {
    // The value is walked to its end first, so broken text is reported as a syntax error and only
    // well-formed text as "not an object".
    if (c.skipValue() && c.finish()) return base::fail(base::Error("json: not an object", "json"));
    return base::fail(c.error());
  }
  // One budget, sized by the message, is shared by all the text fields, so it limits their sum and
  // not each one separately.
  base::BuildBudget budget = base::BuildBudget::forMessage(json.size());
  std::optional<base::Error> firstMismatch;
  // Records a type mismatch without stopping, so that the rest of the text is still checked for
  // syntax.
  auto note = [&](std::string_view key, const char* want) {
    if (!firstMismatch) firstMismatch = base::Error(fmt::format("json: {} must be a {}", key, want), "json");
  };
  // The three tables map a member's name to the field of m that receives it. They hold pointers
  // into m, so m must stay in place until the loop is done.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"type", &m.Type},       {"request_id", &m.RequestID}, {"fs_request_id", &m.FSRequestID},
      {"operation", &m.Operation}, {"path", &m.Path},         {"target_path", &m.TargetPath},
      {"workdir", &m.Workdir}, {"content", &m.Content},      {"stdout", &m.Stdout},
      {"stderr", &m.Stderr},   {"error", &m.Error},
  };
  const std::pair<std::string_view, bool*> flags[] = {
      {"append", &m.Append}, {"recursive", &m.Recursive}, {"timed_out", &m.TimedOut}, {"truncated", &m.Truncated}};
  const std::pair<std::string_view, int64_t*> integers[] = {{"exit_code", &m.ExitCode}, {"duration_ms", &m.DurationMS}};
  // Returns the table's own pointer type, or null for an unknown name; this lets the loop try the
  // tables one after another in a single if chain.
  auto field = [](const auto& table, const std::string& name) -> decltype(table[0].second) {
    for (const auto& [key, out] : table) {
      if (key == name) return out;
    }
    return nullptr;
  };
  c.beginObject();
  std::string name;
  size_t nameSize = 0;
  // Members are taken in the order written; null leaves a field as it is. No field's name
  // is longer than 16 bytes: a longer name is checked, never held, and matches none.
  constexpr size_t kNameKeep = 17;
  // The results of the reads inside the loop are not checked: it relies on the cursor to remember
  // a failure, which finish() then reports.
  while (c.nextMemberPrefix(name, kNameKeep, nameSize)) {
    const Kind kind = c.peek();
    // Tested before the name is looked up, so null is accepted for a field of any type.
    if (kind == Kind::Null) {
      c.readNull();
    } else if (std::string* out = field(texts, name)) {
      if (kind == Kind::String) {
        c.readString(*out, &budget);
      } else {
        note(name, "string");
        // A refused value still has to be consumed, or the cursor would not stand at the next
        // member.
        c.skipValue();
      }
    } else if (bool* flag = field(flags, name)) {
      if (kind == Kind::Bool) {
        c.readBool(*flag);
      } else {
        note(name, "boolean");
        c.skipValue();
      }
    } else if (int64_t* number = field(integers, name)) {
      std::string_view token;
      if (kind != Kind::Number) {
        note(name, "integer");
        c.skipValue();
      } else if (c.readNumber(token)) {
        if (auto v = base::JsonCursor::int64Of(token)) {
          *number = *v;
        } else {
          // A fraction or a value outside int64_t ends here. readNumber has already consumed the
          // token, so there is nothing to skip.
          note(name, "integer");
        }
      }
    } else {
      c.skipValue();
    }
  }
  // Comes before the mismatch check: text that is malformed or over budget is reported as such,
  // even if a wrong type was noted earlier.
  if (!c.finish()) return base::fail(c.error());
  if (firstMismatch) return base::fail(*firstMismatch);
  return m;
}

std::string encodeFSResponse(const kavrinoHarnessFSResponse& r) {
  std::string j = "{";
  base::appendJsonMember(j, "type", base::jsonQuote(r.Type));
  base::addStringIfSet(j, "request_id", r.RequestID);
  base::addStringIfSet(j, "fs_request_id", r.FSRequestID);
  base::addStringIfSet(j, "operation", r.Operation);
  base::addStringIfSet(j, "path", r.Path);
  base::addStringIfSet(j, "content", r.Content);
  // An empty folder therefore has no "entries" key at all, and a reader must take its absence as
  // an empty list.
  if (!r.Entries.empty()) {
    std::string entries = "[";
    for (const auto& e : r.Entries) {
      // The text starts as "[", so a length above 1 means an entry is already there and a comma is
      // due.
      if (entries.size() > 1) entries += ',';
      std::string entry = "{";
      base::appendJsonMember(entry, "name", base::jsonQuote(e.Name));
      base::appendJsonMember(entry, "path", base::jsonQuote(e.Path));
      base::appendJsonMember(entry, "is_dir", e.IsDir ? "true" : "false");
      // A size of zero is left out, while name, path and is_dir are written for every entry.
      base::addIntIfSet(entry, "size", e.Size);
      entries += entry + '}';
    }
    base::appendJsonMember(j, "entries", entries + ']');
  }
  base::addTrueIfSet(j, "exists", r.Exists);
  base::addTrueIfSet(j, "is_dir", r.IsDir);
  base::addIntIfSet(j, "size", r.Size);
  base::addIntIfSet(j, "mod_time_ms", r.ModTimeMS);
  base::addTrueIfSet(j, "truncated", r.Truncated);
  base::addIntIfSet(j, "truncated_bytes", r.TruncatedBytes);
  base::addTrueIfSet(j, "binary", r.Binary);
  base::addStringIfSet(j, "error", r.Error);
  return j + '}';
}

}  // namespace kavrino::harness
