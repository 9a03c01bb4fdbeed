// The test of one user MCP server before the user saves it: start it (stdio) or call it
// (HTTP), perform the MCP handshake, list its tools, and answer with its name, version
// and sorted tool names or one text that tells the user what went wrong. Values are used
// as entered. Nothing is stored and nothing of the body, the values or the server's
// error output is logged.
//
// Threading: a test runs on the request's task; a stdio test adds a reader and an
// error-output task that end once the server is killed (with its process group) at close.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "extensions/user_mcp_servers.h"

namespace kavrino::extensions {

inline constexpr std::chrono::seconds kMCPProbeTimeLimit{60};
inline constexpr size_t kMCPProbeMaxMessage = 8 << 20;  // a larger line or event is no answer

struct userMCPProbeResult {
  bool ok = false;
  std::string serverName;
  std::string serverVersion;
  std::vector<std::string> tools;
  std::string error;
};
base::Json userMCPProbeResultToJson(const userMCPProbeResult& r);

// A message read from the server; id and result are raw JSON text (empty when absent).
struct mcpProbeMessage {
  std::string id;
  std::string method;
  std::string result;
  std::optional<std::pair<int64_t, std::string>> error;  // code, message
  // The raw result, or "<message> (<code>)" for an error answer.
  base::Result<std::string> value() const;
};
std::optional<mcpProbeMessage> parseMCPProbeMessage(std::string_view text);

// One request (notification: no id, no answer awaited) → the raw result.
using MCPProbeSend =
    std::function<base::Result<std::string>(const std::string& method, const base::Json& params, bool notification)>;
struct MCPProbeTransport {
  MCPProbeSend send;
  std::function<std::string()> close;  // the tail of the server's error output, or empty
};

// The handshake: initialize, notifications/initialized, tools/list.
userMCPProbeResult runMCPProbe(const MCPProbeSend& send);
// The answer to request id from an event stream, read line by line (nextLine gives
// nullopt at the end); data lines of one event are joined without a separator.
base::Result<std::string> readSSEProbeResponse(const std::function<std::optional<std::string>()>& nextLine,
                                               const std::string& id);
bool isOAuthChallenge(const std::vector<std::string>& wwwAuthenticate);

// Each send POSTs one request (no redirects) with the headers; closing does nothing.
MCPProbeTransport httpMCPProbeSession(const base::ContextPtr& ctx, const std::string& url, const StringMap& headers);
// Starts the command in its own process group with this process's environment plus env,
// in the home folder; standard error goes to a tail buffer.
base::Result<MCPProbeTransport> stdioMCPProbeSession(const base::ContextPtr& ctx, const std::string& command,
                                                     const std::vector<std::string>& args, const StringMap& env);

// The test of one normalised server within ctx; limit is the time limit ctx was given,
// named in the no-answer text.
userMCPProbeResult probeUserMCPServer(const base::ContextPtr& ctx, const userMCPServer& server,
                                      std::chrono::nanoseconds limit = kMCPProbeTimeLimit);

// POST "/setup/mcp/test": {"server": <userMCPServer>} → the result.
void handleSetupTestMCPServer(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::extensions
