// The JSON-RPC 2.0 records that every MCP server of this program reads and writes, one
// JSON object per line. Ids, params and results are kept as raw JSON text, byte for byte
// as they arrived (white space aside), so that a server passes an id back unchanged and
// forwards what it does not understand without re-encoding it. An empty raw text means
// the member is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_index.h"

namespace kavrino::mcpwire {

// The longest request line any of our stdio servers keeps in memory. A longer line is
// answered as unreadable and skipped, so a client that never ends a line cannot grow the
// server without bound.
inline constexpr size_t kMaxRequestLine = 16 * 1024 * 1024;

struct Request {
  std::string JSONRPC{};  // empty when absent or null
  std::string ID{};       // raw; a number or a string
  std::string Method{};
  std::string Params{};  // raw
};

struct Error {
  int64_t Code = 0;
  std::string Message;
};

struct Response {
  std::string JSONRPC = "2.0";
  std::string ID;      // raw
  std::string Result;  // raw
  std::optional<mcpwire::Error> Error;
};

struct ToolCallParams {
  std::string Name;
  // Raw text of the arguments object; "{}" when it was absent or null.
  std::string Arguments = "{}";
};

// One request from its JSON text. Fails on text that is not a JSON object and when
// "jsonrpc" or "method" is present but not a string.
base::Result<Request> parseRequest(std::string_view text);
std::string encodeRequest(const Request& r);
// parseRequest's checks on a value of an indexed text, for messages too large to copy:
// the params stay where they lie.
struct RequestView {
  std::string JSONRPC;
  std::string ID;          // raw
  std::string Method;
  base::JsonView Params;  // absent when the request has none
};
base::Result<RequestView> parseRequest(const base::JsonView& value);

base::Result<Response> parseResponse(std::string_view text);
// Compact JSON without a line end; members jsonrpc, id, result, error in that order,
// each left out when empty.
std::string encodeResponse(const Response& r);

// The params of a tools/call. Absent params, a name that is not a string, or arguments
// that are neither an object nor null are refused.
base::Result<ToolCallParams> parseToolCallParams(std::string_view params);
std::string encodeToolCallParams(const ToolCallParams& p);

// The answer to a line that is no request: -32700 "Parse error" when it is not JSON,
// -32600 "Invalid Request" when it is JSON but no request object; the id is null because
// the request's own could not be read.
Response unreadableRequestResponse(std::string_view line);
// The answer to a line over kMaxRequestLine: -32700 "Parse error" with a null id.
Response overlongRequestResponse();

// What a server does with a message that parsed as a Request, by JSON-RPC 2.0's rules,
// the same for every stdio server here:
//  - no "id" member and a method: a notification. It is never answered, whatever else is
//    wrong with it, and none is served (no server here acts on a notification): kIgnore.
//  - neither an id nor a method, or an id that is not a string, a number or null: -32600
//    "Invalid Request" with a null id, since no id of the request's own can be echoed.
//  - with a usable id: -32600 with that id when "jsonrpc" is not "2.0", the method is
//    missing, or params are neither an object nor an array (null counts as absent); and
//    -32601 "method not found" for a method named "notifications/…", which no server
//    serves as a request (its client would otherwise wait for an answer for ever).
//  - anything else is kServe: the server's own dispatch answers it.
// Ids are echoed as they arrived: 1.50 stays 1.50.
struct Triage {
  enum class Kind { kServe, kIgnore, kRefuse };
  Kind kind = Kind::kServe;
  Response refusal;  // the answer when kind is kRefuse
};
Triage triageRequest(const Request& r);
// The same rules for a request read where it lies in an indexed message.
Triage triageRequest(const RequestView& r);

// A result response and an error response for a request id.
Response resultResponse(std::string id, std::string result);
Response errorResponse(std::string id, int64_t code, std::string message);

}  // namespace kavrino::mcpwire
