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
  std::string JSONRPC;  // empty when absent or null
  std::string ID;       // raw; a number or a string
  std::string Method;
  std::string Params;  // raw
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

// The answer to a request JSON-RPC 2.0 calls invalid: -32600 "Invalid Request" with the
// request's id when "jsonrpc" is not "2.0" or there is no method; nullopt for a request
// that may be served.
std::optional<Response> invalidRequestResponse(const Request& r);

// A result response and an error response for a request id.
Response resultResponse(std::string id, std::string result);
Response errorResponse(std::string id, int64_t code, std::string message);

}  // namespace kavrino::mcpwire
