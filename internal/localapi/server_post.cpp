/*
 * Builds the loopback request, sends it through the shared HTTP client and turns the outcome into
 * a status: transport errors pass through, and any answer below 400 is success.
 */
#include "internal/localapi/server_post.h"

#include <chrono>

#include <fmt/format.h>

#include "base/env.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"

namespace kavrino::localapi {

base::Status postToServerContext(const base::ContextPtr& ctx, const std::string& route, const base::Json& body) {
  std::string port = base::env::get("PORT");
  base::net::ClientRequest req;
  req.method = "POST";
  req.url = "http://localhost:" + (port.empty() ? std::string("8765") : port) + route;
  req.body = base::dumpJson(body);
  req.headers.set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(15);
  // Only the start of an answer is needed for an error message, so a longer body is cut here.
  req.maxBodyBytes = 4096;
  req.truncate = true;
  (void)AddTokenHeader(&req);
  auto resp = base::net::fetch(req, ctx);
  if (!resp) return base::fail(resp.error());
  if (resp->status < 400) return {};
  std::string message(base::trimSpace(resp->body));
  if (message.empty()) message = fmt::format("{} {}", resp->status, base::net::statusText(resp->status));
  // The HTTP status travels as the error's code, so callers need not parse the text.
  return base::fail(base::Error(fmt::format("{} returned {}", route, message)).withCode(resp->status));
}

}  // namespace kavrino::localapi
