// HTTP/1.1 served on one already-connected stream socket (a socket pair's end, an accepted
// connection): requests are read and answered strictly in order, one at a time, until the
// peer closes, sends something that is not HTTP, or a write fails. Nothing is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/net/http.h"

namespace kavrino::base::net {

struct SocketRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

struct SocketResponse {
  int status = 200;
  Headers headers;  // Content-Length is set from the body
  std::string body;
};

// Serves fd (taken over and closed at the end) with the handler on the calling thread.
// A request whose body passes maxBody bytes ends the connection.
void serveHTTPOnSocket(int fd, size_t maxBody, const std::function<SocketResponse(const SocketRequest&)>& handler);

}  // namespace kavrino::base::net
