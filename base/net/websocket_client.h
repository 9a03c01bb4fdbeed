// Client side of WebSocket: ws:// and wss:// (TLS over the system's trust store, with the
// host name verified), reached directly or through the HTTP proxy that the environment
// names, by a CONNECT tunnel: HTTPS_PROXY (or https_proxy) for wss, HTTP_PROXY (or
// http_proxy) for ws, NO_PROXY (or no_proxy) exempting hosts; loopback hosts are always
// reached directly. The connection is the same WebSocketConn the server side gives: one
// task reads, any task may write, closeNetwork() ends both.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/net/websocket.h"

namespace kavrino::base::net {

struct WebSocketDialOptions {
  // Everything up to the upgrade's answer: name lookup, connect, proxy tunnel, TLS and
  // the handshake itself.
  std::chrono::milliseconds handshakeTimeout{45000};
  Headers headers;
  size_t readMessageMax = 64u << 20;
};

// Error texts name the stage and the peer ("dial tcp host:443: Connection refused",
// "proxy CONNECT host:443: HTTP/1.1 403 Forbidden", "websocket: bad handshake (HTTP 404)"),
// never the URL's path or query, which may carry secrets. Kind "timeout" when the
// handshake limit passed, "canceled" when ctx ended.
Result<std::shared_ptr<WebSocketConn>> dialWebSocket(const std::string& url, const WebSocketDialOptions& options = {},
                                                     const ContextPtr& ctx = nullptr);

// The proxy (as the environment writes it) that a dial to target goes through; empty for
// a direct connection.
std::string proxyForWebSocket(const URL& target);

// Adds a PEM file of trust anchors to every later TLS dial; empty removes it. For tests
// that stand up their own TLS peer.
void setWebSocketExtraCAFileForTesting(std::string pemPath);

}  // namespace kavrino::base::net
