// The connection behind a reply, shared by the HTTP server and the WebSocket upgrade.
// Only base/net's .cpp files include this.
//
// Threading: one task serves a connection at a time (its serving task, or the WebSocket
// that took it over); hijacked is atomic because the server reads it after the handler's
// task may have handed the socket to a WebSocket. claimUpgrade and upgraded run on the
// serving task and take the server's admission lock themselves.
#pragma once

#include <atomic>
#include <functional>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kavrino::base::net {

class Connection {
 public:
  explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  // Bytes read past the current request; a protocol upgrade starts with them.
  boost::beast::flat_buffer buffer;
  // Set when a handler took the connection over for another protocol: the HTTP server
  // writes no reply and serves no further request on it.
  std::atomic<bool> hijacked{false};
  // Set by the HTTP server for the request being served. claimUpgrade takes one of the
  // listener's WebSocket slots before an upgrade is answered (false when none is left);
  // upgraded then hands over how to end that WebSocket should a priority one need its
  // slot. Unset: no cap.
  std::function<bool()> claimUpgrade;
  std::function<void(std::function<void()>)> upgraded;
};

}  // namespace kavrino::base::net
