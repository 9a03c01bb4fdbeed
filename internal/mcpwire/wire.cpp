#include "internal/mcpwire/wire.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>

#include "base/json.h"
#include "base/strings.h"

namespace kavrino::mcpwire {
namespace {

// A member that must hold a string; null leaves it empty, as a decoder into a string
// field does.
base::Status takeString(const std::string& name, const std::string& raw, std::string& out) {
  if (raw == "null") return {};
  if (raw.empty() || raw[0] != '"') return base::fail(base::Error(name + " must be a string", "json"));
  auto v = base::parseJson(raw);
  if (!v) return base::fail(v.error());
  out = v->get<std::string>();
  return {};
}

}  // namespace

base::Result<Request> parseRequest(std::string_view text) {
  auto members = base::rawObjectMembers(text);
  if (!members) return base::fail(members.error());
  Request r;
  for (const auto& [name, raw] : *members) {
    if (name == "jsonrpc") {
      if (auto s = takeString(name, raw, r.JSONRPC); !s) return base::fail(s.error());
    } else if (name == "method") {
      if (auto s = takeString(name, raw, r.Method); !s) return base::fail(s.error());
    } else if (name == "id") {
      r.ID = raw;
    } else if (name == "params") {
      r.Params = raw;
    }
  }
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
  // Of two that are not strings, the one written first is named, as a reader in order would.
  for (const auto* member : !std::less<const char*>()(method.raw().data(), jsonrpc.raw().data()) ? std::array{&jsonrpc, &method}
                                                                         : std::array{&method, &jsonrpc}) {
    if (member->present() && !member->isNull() && !member->isString()) {
      return base::fail(base::Error(std::string(member == &jsonrpc ? "jsonrpc" : "method") + " must be a string", "json"));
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
  auto members = base::rawObjectMembers(text);
  if (!members) return base::fail(members.error());
  Response r;
  r.JSONRPC.clear();
  for (const auto& [name, raw] : *members) {
    if (name == "jsonrpc") {
      if (auto s = takeString(name, raw, r.JSONRPC); !s) return base::fail(s.error());
    } else if (name == "id") {
      r.ID = raw;
    } else if (name == "result") {
      r.Result = raw;
    } else if (name == "error" && raw != "null") {
      auto v = base::parseJson(raw);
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
  auto members = base::rawObjectMembers(trimmed);
  if (!members) return base::fail(members.error());
  for (const auto& [name, raw] : *members) {
    if (name == "name") {
      if (auto s = takeString(name, raw, p.Name); !s) return base::fail(s.error());
    } else if (name == "arguments") {
      if (raw == "null") {
        p.Arguments = "{}";
      } else if (!raw.empty() && raw[0] == '{') {
        p.Arguments = raw;
      } else {
        return base::fail(base::Error("arguments must be an object", "json"));
      }
    }
  }
  return p;
}

std::string encodeToolCallParams(const ToolCallParams& p) {
  return "{\"name\":" + base::jsonQuote(p.Name) + ",\"arguments\":" + (p.Arguments.empty() ? "{}" : p.Arguments) +
         "}";
}

Response unreadableRequestResponse(std::string_view line) {
  if (!base::parseJson(line)) return errorResponse("null", -32700, "Parse error");
  return errorResponse("null", -32600, "Invalid Request");
}

std::optional<Response> invalidRequestResponse(const Request& r) {
  if (r.JSONRPC != "2.0") return errorResponse(r.ID, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
  if (r.Method.empty()) return errorResponse(r.ID, -32600, "Invalid Request: method is missing");
  return std::nullopt;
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
