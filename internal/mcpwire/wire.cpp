#include "internal/mcpwire/wire.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/strings.h"

namespace kavrino::mcpwire {
namespace {

// The last value of each member a record reads, as raw compact text, found by a walk over
// the object that builds nothing else: every other member is checked and skipped, its name
// read no further than one byte past the longest wanted name. So a line of up to 16 MiB
// costs its text and what the record keeps, whatever its shape (a long name, many small
// members). Values are raw as rawObjectMembers gives them: compact, with invalid UTF-8 and
// lone surrogate escapes replaced.
template <size_t N>
base::Result<std::array<std::optional<std::string>, N>> wantedMembers(std::string_view text,
                                                                      const std::array<std::string_view, N>& names) {
  base::JsonCursor c(text);
  const base::JsonCursor::Kind kind = c.peek();
  auto invalid = [] { return base::fail(base::Error("invalid character in JSON input", "json")); };
  if (kind != base::JsonCursor::Kind::Object) {
    if (!c.skipValue() || !c.finish()) return invalid();
    if (kind == base::JsonCursor::Kind::Null) return base::fail(base::Error("payload must be a JSON object", "json"));
    const char* type = kind == base::JsonCursor::Kind::Array    ? "array"
                       : kind == base::JsonCursor::Kind::String ? "string"
                       : kind == base::JsonCursor::Kind::Bool   ? "bool"
                                                                : "number";
    return base::fail(base::Error(std::string("cannot unmarshal ") + type + " into a JSON object", "json"));
  }
  size_t keep = 0;
  for (auto name : names) keep = std::max(keep, name.size() + 1);
  std::array<std::optional<std::string_view>, N> spans;
  c.beginObject();
  std::string name;
  size_t size = 0;
  while (c.nextMemberPrefix(name, keep, size)) {
    c.peek();
    const size_t from = c.offset();
    if (!c.skipValue()) break;
    for (size_t i = 0; i < N; ++i) {
      if (name == names[i]) spans[i] = text.substr(from, c.offset() - from);
    }
  }
  if (!c.finish()) return invalid();
  std::array<std::optional<std::string>, N> out;
  std::string scratch;
  for (size_t i = 0; i < N; ++i) {
    if (spans[i]) out[i] = base::compactJson(base::parseableJsonText(*spans[i], scratch));
  }
  return out;
}

// A member that must hold a string; null leaves it empty, as a decoder into a string
// field does.
base::Status takeString(std::string_view name, const std::string& raw, std::string& out) {
  if (raw == "null") return {};
  if (raw.empty() || raw[0] != '"') return base::fail(base::Error(std::string(name) + " must be a string", "json"));
  base::JsonCursor c(raw);
  if (!c.readString(out) || !c.finish()) return base::fail(c.error());
  return {};
}

}  // namespace

base::Result<Request> parseRequest(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kNames = {"jsonrpc", "method", "id", "params"};
  auto members = wantedMembers(text, kNames);
  if (!members) return base::fail(members.error());
  auto& [jsonrpc, method, id, params] = *members;
  Request r;
  if (jsonrpc) {
    if (auto s = takeString("jsonrpc", *jsonrpc, r.JSONRPC); !s) return base::fail(s.error());
  }
  if (method) {
    if (auto s = takeString("method", *method, r.Method); !s) return base::fail(s.error());
  }
  if (id) r.ID = std::move(*id);
  if (params) r.Params = std::move(*params);
  return r;
}

base::Result<RequestView> parseRequest(const base::JsonView& value) {
  if (!value.present() || value.isNull()) return base::fail(base::Error("payload must be a JSON object", "json"));
  if (!value.isObject()) {
    const char* type = value.isArray() ? "array" : value.isString() ? "string" : value.isBool() ? "bool" : "number";
    return base::fail(base::Error(std::string("cannot unmarshal ") + type + " into a JSON object", "json"));
  }
  // The four members are looked up by name: a list of every member would cost tens of
  // bytes for each of an object's members, however small they are in the text.
  RequestView r;
  const base::JsonView jsonrpc = value.find("jsonrpc");
  const base::JsonView method = value.find("method");
  // Checked in the text reader's order, so both name the same member when both are wrong.
  for (const auto& [name, member] : {std::pair{"jsonrpc", &jsonrpc}, std::pair{"method", &method}}) {
    if (member->present() && !member->isNull() && !member->isString()) {
      return base::fail(base::Error(std::string(name) + " must be a string", "json"));
    }
  }
  r.JSONRPC = jsonrpc.string();
  r.Method = method.string();
  if (const base::JsonView id = value.find("id"); id.present()) r.ID = id.compact();
  if (const base::JsonView params = value.find("params"); params.present()) r.Params = params;
  return r;
}

std::string encodeRequest(const Request& r) {
  std::string out = "{\"jsonrpc\":" + base::jsonQuote(r.JSONRPC);
  if (!r.ID.empty()) out += ",\"id\":" + r.ID;
  out += ",\"method\":" + base::jsonQuote(r.Method);
  if (!r.Params.empty()) out += ",\"params\":" + r.Params;
  out += '}';
  return out;
}

base::Result<Response> parseResponse(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kNames = {"jsonrpc", "id", "result", "error"};
  auto members = wantedMembers(text, kNames);
  if (!members) return base::fail(members.error());
  auto& [jsonrpc, id, result, error] = *members;
  Response r;
  r.JSONRPC.clear();
  if (jsonrpc) {
    if (auto s = takeString("jsonrpc", *jsonrpc, r.JSONRPC); !s) return base::fail(s.error());
  }
  if (id) r.ID = std::move(*id);
  if (result) r.Result = std::move(*result);
  if (error && *error != "null") {
    auto v = base::parseJsonWithin(*error);
    if (!v || !v->is_object()) return base::fail(base::Error("error must be an object", "json"));
    mcpwire::Error e;
    if (auto it = v->find("code"); it != v->end() && !it->is_null()) {
      if (!it->is_number_integer()) return base::fail(base::Error("error code must be an integer", "json"));
      e.Code = it->get<int64_t>();
    }
    if (auto it = v->find("message"); it != v->end() && !it->is_null()) {
      if (!it->is_string()) return base::fail(base::Error("error message must be a string", "json"));
      e.Message = it->get<std::string>();
    }
    r.Error = std::move(e);
  }
  return r;
}

std::string encodeResponse(const Response& r) {
  // One block of the answer's size: a result may be most of a large message, and is not
  // copied into a piece of its own first.
  std::string out;
  out.reserve(r.ID.size() + r.Result.size() + (r.Error ? r.Error->Message.size() : 0) + 96);
  out += "{\"jsonrpc\":" + base::jsonQuote(r.JSONRPC);
  if (!r.ID.empty()) {
    out += ",\"id\":";
    out += r.ID;
  }
  if (!r.Result.empty()) {
    out += ",\"result\":";
    out += r.Result;
  }
  if (r.Error) {
    out += ",\"error\":{\"code\":" + std::to_string(r.Error->Code) + ",\"message\":" +
           base::jsonQuote(r.Error->Message) + "}";
  }
  out += '}';
  return out;
}

base::Result<ToolCallParams> parseToolCallParams(std::string_view params) {
  ToolCallParams p;
  std::string_view trimmed = base::trimSpace(params);
  if (trimmed.empty()) return base::fail(base::Error("unexpected end of JSON input", "json"));
  if (trimmed == "null") return p;
  static constexpr std::array<std::string_view, 2> kNames = {"name", "arguments"};
  auto members = wantedMembers(trimmed, kNames);
  if (!members) return base::fail(members.error());
  auto& [name, arguments] = *members;
  if (name) {
    if (auto s = takeString("name", *name, p.Name); !s) return base::fail(s.error());
  }
  if (arguments) {
    if (*arguments == "null") {
      p.Arguments = "{}";
    } else if (!arguments->empty() && (*arguments)[0] == '{') {
      p.Arguments = std::move(*arguments);
    } else {
      return base::fail(base::Error("arguments must be an object", "json"));
    }
  }
  return p;
}

std::string encodeToolCallParams(const ToolCallParams& p) {
  return "{\"name\":" + base::jsonQuote(p.Name) + ",\"arguments\":" + (p.Arguments.empty() ? "{}" : p.Arguments) +
         "}";
}

Response unreadableRequestResponse(std::string_view line) {
  // Settled by a checking skip: an unreadable line of up to 16 MiB builds nothing.
  base::JsonCursor c(line);
  if (!c.skipValue() || !c.finish()) return errorResponse("null", -32700, "Parse error");
  return errorResponse("null", -32600, "Invalid Request");
}

namespace {

// The rules on the parts that decide them; paramsFirst is the first byte of the params'
// compact text, 0 when they are absent or null.
Triage triageParts(const std::string& jsonrpc, const std::string& id, const std::string& method, char paramsFirst) {
  auto refuse = [](std::string id, int64_t code, std::string message) {
    return Triage{Triage::Kind::kRefuse, errorResponse(std::move(id), code, std::move(message))};
  };
  // Raw member texts are compact JSON, so the first byte tells the type.
  if (id.empty()) {
    if (method.empty()) return refuse("null", -32600, "Invalid Request: method is missing");
    return Triage{Triage::Kind::kIgnore, {}};
  }
  char idType = id[0];
  if (idType == 't' || idType == 'f' || idType == '{' || idType == '[') {
    return refuse("null", -32600, "Invalid Request: id must be a string, a number or null");
  }
  if (jsonrpc != "2.0") return refuse(id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
  if (method.empty()) return refuse(id, -32600, "Invalid Request: method is missing");
  if (paramsFirst != 0 && paramsFirst != '{' && paramsFirst != '[') {
    return refuse(id, -32600, "Invalid Request: params must be an object or an array");
  }
  if (base::startsWith(method, "notifications/")) return refuse(id, -32601, "method not found: " + method);
  return Triage{};
}

}  // namespace

Triage triageRequest(const Request& r) {
  char paramsFirst = r.Params.empty() || r.Params == "null" ? 0 : r.Params[0];
  return triageParts(r.JSONRPC, r.ID, r.Method, paramsFirst);
}

Triage triageRequest(const RequestView& r) {
  char paramsFirst = !r.Params.present() || r.Params.isNull() ? 0 : r.Params.isObject() ? '{' : r.Params.isArray() ? '[' : '"';
  return triageParts(r.JSONRPC, r.ID, r.Method, paramsFirst);
}

Response overlongRequestResponse() { return errorResponse("null", -32700, "Parse error"); }

Response resultResponse(std::string id, std::string result) {
  Response r;
  r.ID = std::move(id);
  r.Result = std::move(result);
  return r;
}

Response errorResponse(std::string id, int64_t code, std::string message) {
  Response r;
  r.ID = std::move(id);
  r.Error = mcpwire::Error{code, std::move(message)};
  return r;
}

}  // namespace kavrino::mcpwire
