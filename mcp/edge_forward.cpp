// Forwarding a JSON-RPC request to the service's MCP endpoint: one POST per request under
// one deadline, at most one immediate second attempt, and fixed texts for every failure
// that reaches the agent.
#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "mcp/session_key.h"

namespace kavrino::mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
// The most of one answer that is read; a larger one fails instead of taking the memory
// of the agent's machine.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The characters a product key is made of; anything else is refused before sending.
bool hasKeyForm(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}


// The address with the two billing parameters set (others kept), parameters ordered by
// name.
base::Result<std::string> withBillingQuery(const std::string& address, const std::string& turnID,
                                           const std::string& auth) {
  std::string rest = address;
  std::string fragment;
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::vector<std::pair<std::string, std::string>> params;
  for (auto part : base::split(query, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = base::net::unescapeQuery(part.substr(0, eq));
    auto value = base::net::unescapeQuery(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!key) return base::fail(key.error());
    if (!value) return base::fail(value.error());
    if (*key == "managed_billing_turn_id" || *key == "managed_billing_auth") continue;
    params.emplace_back(std::move(*key), std::move(*value));
  }
  params.emplace_back("managed_billing_turn_id", turnID);
  params.emplace_back("managed_billing_auth", auth);
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [k, v] : params) {
    if (!encoded.empty()) encoded += '&';
    encoded += base::net::queryEscape(k) + "=" + base::net::queryEscape(v);
  }
  return rest + "?" + encoded + fragment;
}

// The first JSON value of a body that may carry more after it; the whole text when it
// does not begin with an object or a list.
std::string_view firstJSONValue(std::string_view body) {
  body = base::trimSpace(body);
  const size_t end = base::jsonValueEnd(body, 0);
  if (end != std::string_view::npos) return body.substr(0, end);
  return body;
}

bool deadlinePassed(const base::ContextPtr& ctx) {
  if (ctx->done()) return true;
  auto left = ctx->remaining();
  // curl ends a transfer a hair before the deadline that it was given.
  return left && *left <= 20ms;
}

}  // namespace

bool isRetryableEdgeTransportError(const base::Error& err) {
  if (err.hasKind("canceled") || err.hasKind("deadline")) return false;
  // A dead connection, or a connect or TLS time-out that left time on the deadline (the
  // caller has already ruled out the deadline itself).
  if (base::net::isRetryableTransportError(err)) return true;
  std::string text = base::toLowerAscii(err.text());
  for (std::string_view needle : {
           "connection reset by peer",
           "broken pipe",
           "unexpected eof",
           "use of closed network connection",
           "server sent goaway",
           "http2: client conn",
           "connection closed",
       }) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

void configureEdgeH2Keepalive(base::net::PoolOptions& options) {
  // A PING after 30 s of silence finds a dead connection before a tool call hangs on it.
  options.upkeepInterval = 30s;
}

std::unique_ptr<base::net::PooledClient> newKavrinoEdgeTransport() {
  base::net::PoolOptions options;
  options.maxIdleConnections = 32;
  options.maxIdleConnectionsPerHost = 8;
  options.idleConnectionTimeout = 90s;
  options.connectTimeout = kConnectTimeout;
  options.tcpKeepAlive = 30s;
  options.expectContinueTimeout = 1s;
  configureEdgeH2Keepalive(options);
  return std::make_unique<base::net::PooledClient>(options);
}

base::net::PooledClient& edgeClient() {
  // Shared by every task of the process for its whole life.
  static const std::unique_ptr<base::net::PooledClient> client = newKavrinoEdgeTransport();
  return *client;
}

bool edgeRequestChangesNothing(const mcpwire::Request& req) {
  if (req.Method != "tools/call") return true;
  auto params = mcpwire::parseToolCallParams(req.Params);
  return params && isReadOnlyKavrinoTool(params->Name);
}

base::Result<base::net::ClientResponse> MCPProxy::doEdgeRequestWithRetry(const base::net::ClientRequest& http,
                                                                         const base::ContextPtr& ctx,
                                                                         const mcpwire::Request& req,
                                                                         const std::function<std::string(const base::Error&)>& loggable) {
  base::net::TransferInfo info;
  auto result = edgeClient().fetch(http, ctx, &info);
  if (result || deadlinePassed(ctx) || !isRetryableEdgeTransportError(result.error())) return result;
  // A tool call that may change something in Studio is sent again only when it provably
  // never left: otherwise the service may already be running it.
  if (!edgeRequestChangesNothing(req) && !info.requestNeverSent) return result;
  logf("forward retry method={} reason={}", base::goQuote(req.Method), base::goQuote(loggable(result.error())));
  return edgeClient().fetch(http, ctx);
}

base::Result<mcpwire::Response> MCPProxy::forwardToEdge(const mcpwire::Request& req) {
  return forwardToEdgeWithTimeout(resolveEdgeRequestTimeout(req), req);
}

base::Result<mcpwire::Response> MCPProxy::forwardToEdgeWithTimeout(Duration timeout, const mcpwire::Request& req) {
  auto checkedKey = currentAPIKeyChecked(false);
  if (!checkedKey) {
    logf("forward key_read_error method={} err={}", base::goQuote(req.Method), base::goQuote(checkedKey.error().text()));
    return base::fail("[KAVRINO] The Kavrino API key could not be read: " + checkedKey.error().text());
  }
  std::string key = std::move(*checkedKey);
  if (key.empty()) return base::fail(missingKavrinoAPIKeyError());
  if (!hasKeyForm(key)) {
    logf("forward invalid_key method={}", base::goQuote(req.Method));
    return base::fail("[KAVRINO] Kavrino API key has an invalid format. " + kavrinoKeyHelpSentence());
  }
  auto [turnID, auth] = currentManagedBilling();
  std::string address = resolveEdgeURLForAPIKey(key) + "/httpmcpserver/" + base::net::escapePathSegment(key);
  std::string logAddress = address;
  if (!turnID.empty() && !auth.empty()) {
    auto withQuery = withBillingQuery(address, turnID, auth);
    if (!withQuery) return base::fail("failed to build edge request: " + withQuery.error().text());
    // The auth may hold characters that the log scrubber does not cover, so the log form
    // is built with a marker in its place.
    constexpr std::string_view kMarker = "KAVRINOREDACTEDMARKER";
    std::string marked = withBillingQuery(address, turnID, std::string(kMarker)).value_or("");
    logAddress = base::replaceAll(marked, kMarker, "<redacted>");
    address = std::move(*withQuery);
  }
  // Transport errors quote the address; logged texts carry its log form instead.
  auto loggable = [&](const base::Error& e) { return base::replaceAll(e.text(), address, logAddress); };
  // logf also scrubs the key in the path.
  logf("forward method={} url={}", base::goQuote(req.Method), base::goQuote(logAddress));

  base::net::ClientRequest http;
  http.method = "POST";
  http.url = address;
  http.body = mcpwire::encodeRequest(req);
  http.headers.set("Content-Type", "application/json");
  http.connectTimeout = kConnectTimeout;
  http.maxBodyBytes = kMaxAnswerBytes;
  // One deadline over connecting, sending, waiting, reading and both attempts.
  auto ctx = base::Context::withTimeout(lifetime_, timeout);

  // The retry decides itself whether a request is sent again; libcurl must not.
  http.mayResend = false;
  auto result = doEdgeRequestWithRetry(http, ctx, req, loggable);
  std::string timeoutText = base::goDuration(timeout);
  if (!result) {
    logf("forward transport_error method={} timeout={} err={}", base::goQuote(req.Method), timeoutText,
         base::goQuote(loggable(result.error())));
    if (result.error().hasKind("too_large")) {
      return base::fail(fmt::format("[KAVRINO] The Kavrino server's answer is larger than {} MiB and was not read.",
                                    kMaxAnswerBytes / (1024 * 1024)));
    }
    if (deadlinePassed(ctx) || result.error().hasKind("deadline")) {
      return base::fail("[KAVRINO] Server request timed out after " + timeoutText +
                        ". Check your connection and try again.");
    }
    return base::fail(
        "[KAVRINO] Connection to the Kavrino server was interrupted. Retrying usually resolves this; if it "
        "persists, restart the Kavrino desktop app.");
  }
  int status = result->status;
  logf("forward response method={} status={}", base::goQuote(req.Method), status);
  if (status == 401 || status == 403) {
    logf("forward auth_error method={} status={}", base::goQuote(req.Method), status);
    return base::fail("[KAVRINO] API key is invalid or expired. " + kavrinoKeyHelpSentence());
  }
  if (status >= 400) {
    logf("forward server_error method={} status={}", base::goQuote(req.Method), status);
    return base::fail(fmt::format("[KAVRINO] Server error ({}). Try again later.", status));
  }
  auto decoded = mcpwire::parseResponse(firstJSONValue(result->body));
  if (!decoded) {
    logf("forward decode_error method={} err={}", base::goQuote(req.Method), base::goQuote(decoded.error().text()));
    return base::fail("failed to decode response: " + decoded.error().text());
  }
  if (decoded->Result.empty() && !decoded->Error) {
    logf("forward empty_answer method={}", base::goQuote(req.Method));
    return base::fail("failed to decode response: the answer has neither a result nor an error");
  }
  // The agent matches answers to its requests by id: whatever the service wrote there,
  // the answer carries the request's own.
  decoded->ID = req.ID;
  decoded->JSONRPC = "2.0";
  return std::move(*decoded);
}

}  // namespace kavrino::mcp
