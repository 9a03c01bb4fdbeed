#include "internal/harness/records.h"

#include <fmt/format.h>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_cursor.h"

namespace kavrino::harness {
namespace {

using base::Json;

// Reads members of one JSON object into typed fields, remembering the first mismatch.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& obj) : obj_(obj) {}

  void text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return mismatch(key, "string");
    out = v->get<std::string>();
  }
  void integer(const char* key, int64_t& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return mismatch(key, "integer");
      out = static_cast<int64_t>(u);
      return;
    }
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
  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const char* want) {
    if (status_) status_ = base::fail(base::Error(std::string("json: ") + key + " must be a " + want, "json"));
  }

  const Json& obj_;
  base::Status status_;
};

// The object of a JSON text; null decodes as an empty object, as into a struct.
base::Result<Json> objectOf(std::string_view text) {
  auto v = base::parseJson(text);
  if (!v) return base::fail(v.error());
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return base::fail(base::Error("json: not an object", "json"));
  return std::move(*v);
}

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void putBool(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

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
  if (auto s = in.status(); !s) return base::fail(s.error());
  return r;
}

std::string encodeExecuteRequest(const kavrinoHarnessExecuteRequest& r) {
  Json j = Json::object();
  putText(j, "command", r.Command);
  putText(j, "cmd", r.Cmd);
  putText(j, "workdir", r.Workdir);
  putText(j, "cwd", r.CWD);
  putInt(j, "timeout_ms", r.TimeoutMS);
  putInt(j, "yield_time_ms", r.YieldTimeMS);
  putInt(j, "max_output_bytes", r.MaxOutputBytes);
  putInt(j, "max_output_tokens", r.MaxOutputTokens);
  return base::dumpJson(j);
}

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
  Json j = Json::object();
  putText(j, "type", r.Type);
  putText(j, "request_id", r.RequestID);
  putText(j, "stdout", r.Stdout);
  putText(j, "stderr", r.Stderr);
  j["exit_code"] = r.ExitCode;
  putInt(j, "duration_ms", r.DurationMS);
  putText(j, "error", r.Error);
  putBool(j, "timed_out", r.TimedOut);
  putBool(j, "truncated", r.Truncated);
  return base::dumpJson(j);
}

base::Result<kavrinoHarnessWSMessage> decodeWSMessage(std::string_view json) {
  // Read straight from the text, like every desktop message: what the desktop sends
  // besides these members is skipped unbuilt, and what they keep is bounded by the
  // message's budget.
  using Kind = base::JsonCursor::Kind;
  base::JsonCursor c(json);
  kavrinoHarnessWSMessage m;
  const Kind top = c.peek();
  if (top == Kind::Null) {
    if (c.readNull() && c.finish()) return m;
    return base::fail(c.error());
  }
  if (top != Kind::Object) {
    if (c.skipValue() && c.finish()) return base::fail(base::Error("json: not an object", "json"));
    return base::fail(c.error());
  }
  base::BuildBudget budget = base::BuildBudget::forMessage(json.size());
  std::optional<base::Error> firstMismatch;
  auto note = [&](std::string_view key, const char* want) {
    if (!firstMismatch) firstMismatch = base::Error(fmt::format("json: {} must be a {}", key, want), "json");
  };
  const std::pair<std::string_view, std::string*> texts[] = {
      {"type", &m.Type},       {"request_id", &m.RequestID}, {"fs_request_id", &m.FSRequestID},
      {"operation", &m.Operation}, {"path", &m.Path},         {"target_path", &m.TargetPath},
      {"workdir", &m.Workdir}, {"content", &m.Content},      {"stdout", &m.Stdout},
      {"stderr", &m.Stderr},   {"error", &m.Error},
  };
  const std::pair<std::string_view, bool*> flags[] = {
      {"append", &m.Append}, {"recursive", &m.Recursive}, {"timed_out", &m.TimedOut}, {"truncated", &m.Truncated}};
  const std::pair<std::string_view, int64_t*> integers[] = {{"exit_code", &m.ExitCode}, {"duration_ms", &m.DurationMS}};
  auto field = [](const auto& table, const std::string& name) -> decltype(table[0].second) {
    for (const auto& [key, out] : table) {
      if (key == name) return out;
    }
    return nullptr;
  };
  c.beginObject();
  std::string name;
  // Members are taken in the order written; null leaves a field as it is.
  while (c.nextMember(name)) {
    const Kind kind = c.peek();
    if (kind == Kind::Null) {
      c.readNull();
    } else if (std::string* out = field(texts, name)) {
      if (kind == Kind::String) {
        c.readString(*out, &budget);
      } else {
        note(name, "string");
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
          note(name, "integer");
        }
      }
    } else {
      c.skipValue();
    }
  }
  if (!c.finish()) return base::fail(c.error());
  if (firstMismatch) return base::fail(*firstMismatch);
  return m;
}

std::string encodeFSResponse(const kavrinoHarnessFSResponse& r) {
  Json j = Json::object();
  j["type"] = r.Type;
  putText(j, "request_id", r.RequestID);
  putText(j, "fs_request_id", r.FSRequestID);
  putText(j, "operation", r.Operation);
  putText(j, "path", r.Path);
  putText(j, "content", r.Content);
  if (!r.Entries.empty()) {
    Json entries = Json::array();
    for (const auto& e : r.Entries) {
      Json entry = Json::object();
      entry["name"] = e.Name;
      entry["path"] = e.Path;
      entry["is_dir"] = e.IsDir;
      putInt(entry, "size", e.Size);
      entries.push_back(std::move(entry));
    }
    j["entries"] = std::move(entries);
  }
  putBool(j, "exists", r.Exists);
  putBool(j, "is_dir", r.IsDir);
  putInt(j, "size", r.Size);
  putInt(j, "mod_time_ms", r.ModTimeMS);
  putBool(j, "truncated", r.Truncated);
  putInt(j, "truncated_bytes", r.TruncatedBytes);
  putBool(j, "binary", r.Binary);
  putText(j, "error", r.Error);
  return base::dumpJson(j);
}

}  // namespace kavrino::harness
