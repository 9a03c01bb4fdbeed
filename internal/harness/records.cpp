#include "internal/harness/records.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"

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
  auto obj = objectOf(json);
  if (!obj) return base::fail(obj.error());
  return decodeWSMessageValue(*obj);
}

base::Result<kavrinoHarnessWSMessage> decodeWSMessageValue(const base::Json& value) {
  if (value.is_null()) return kavrinoHarnessWSMessage{};
  if (!value.is_object()) return base::fail(base::Error("json: not an object", "json"));
  kavrinoHarnessWSMessage m;
  ObjectReader in(value);
  in.text("type", m.Type);
  in.text("request_id", m.RequestID);
  in.text("fs_request_id", m.FSRequestID);
  in.text("operation", m.Operation);
  in.text("path", m.Path);
  in.text("target_path", m.TargetPath);
  in.text("workdir", m.Workdir);
  in.text("content", m.Content);
  in.boolean("append", m.Append);
  in.boolean("recursive", m.Recursive);
  in.text("stdout", m.Stdout);
  in.text("stderr", m.Stderr);
  in.integer("exit_code", m.ExitCode);
  in.integer("duration_ms", m.DurationMS);
  in.text("error", m.Error);
  in.boolean("timed_out", m.TimedOut);
  in.boolean("truncated", m.Truncated);
  if (auto s = in.status(); !s) return base::fail(s.error());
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
