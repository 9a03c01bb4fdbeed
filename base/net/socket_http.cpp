/*
 * Runs a blocking request loop over a descriptor that is already connected. The descriptor is
 * wrapped in an Asio socket, Beast parses one request, the handler gets a copy of it, and its
 * answer is written before the next request is read. Any read or write error leaves the loop and
 * closes the socket.
 */
#include "base/net/socket_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kavrino::base::net {

namespace http = boost::beast::http;

void serveHTTPOnSocket(int fd, size_t maxBody, const std::function<SocketResponse(const SocketRequest&)>& handler) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // The generic socket must be told its address family; asking the descriptor lets Unix and TCP
  // sockets share this code.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  boost::asio::io_context io;
  boost::asio::generic::stream_protocol::socket sock(io);
  boost::system::error_code ec;
  sock.assign(boost::asio::generic::stream_protocol(addr.ss_family, SOCK_STREAM), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Lives across requests because one read may also bring in the start of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 << 10);
    parser.body_limit(maxBody);
    http::read(sock, buffer, parser, ec);
    if (ec) break;
    const auto& msg = parser.get();
    SocketRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    SocketResponse answer = handler(req);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers.entries()) res.insert(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(true);
    // Derives Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec) break;
  }
  sock.close(ec);
}

}  // namespace kavrino::base::net
