// Server side of WebSocket (RFC 6455) on a connection of our HTTP server. One task reads
// (read() blocks for a whole message and answers pings and closes itself); any number of
// tasks may write concurrently: frames are serialised by the connection's own lock, and
// a write that makes no progress before its deadline fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {

struct WebSocketAcceptOptions {
  // Subprotocols the server speaks; the first that the client offers is selected. Offered
  // entries that are not listed here (a token entry, say) are never selected or echoed.
  std::vector<std::string> subprotocols;
  // Refuses the upgrade with 403 when false.
  std::function<bool(const Request&)> checkOrigin;
  size_t readMessageMax = 256u << 20;
  // For a peer that speaks text only: a binary message is refused at its first frame's
  // header with close 1003 (a kind of data this endpoint does not take), before any of
  // its payload is read. Otherwise binary messages are delivered unchecked, like bytes.
  bool textOnly = false;
  // For a peer whose every message is JSON whatever its frame type: a binary message is
  // checked as UTF-8 like a text one (close 1007 at the fragment that breaks it), so a
  // reader of its messages never meets bytes that are no text.
  bool binaryAsText = false;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The next whole data message (text or binary). Fails when the peer closes, the
  // connection breaks, or a protocol rule is broken (the connection is then closed).
  virtual Result<std::string> read() = 0;
  // read() bounded by limit; past it the connection is closed and the error has kind
  // "timeout".
  virtual Result<std::string> readWithin(std::chrono::milliseconds limit) = 0;
  // One text frame; fails when the write does not complete within the deadline.
  virtual Status writeText(std::string_view data, std::chrono::milliseconds deadline) = 0;
  // Shuts the network connection down, ending a blocked read. Fails when it was already
  // closed.
  virtual Status closeNetwork() = 0;
  virtual const std::string& subprotocol() const = 0;
  virtual const std::string& remoteAddr() const = 0;
};

// Validates the upgrade request, answers it (101, or 400/403 with a plain-text body) and
// returns the connection. The handler keeps running on the connection's task for as long
// as it uses the WebSocket; the HTTP server ends the connection when the handler returns.
Result<std::shared_ptr<WebSocketConn>> acceptWebSocket(ResponseWriter& w, Request& r,
                                                       const WebSocketAcceptOptions& options);

}  // namespace kavrino::base::net
