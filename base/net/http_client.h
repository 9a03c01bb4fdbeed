// Outgoing HTTP over libcurl: one call, one exchange, with a whole-exchange time-out,
// a cap on the answer's body, cancellation through a Context, and no redirects unless
// asked. Proxies come from the environment, except for loopback hosts, which are always
// reached directly.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The whole exchange: connection, request and answer. Zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Past this many body bytes the call fails with kind "too_large". Zero means no cap.
  size_t maxBodyBytes = 0;
  bool followRedirects = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Error kinds: "timeout", "canceled", "too_large", "connect", "dns", "tls", "io".
Result<ClientResponse> fetch(const ClientRequest& request, const ContextPtr& ctx = nullptr);

// Tests point product hosts at fakes on loopback: the rewriter sees every URL before use.
void setURLRewriterForTesting(std::function<std::string(const std::string&)> rewriter);

}  // namespace kavrino::base::net
