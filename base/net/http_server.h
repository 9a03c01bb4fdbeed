// The loopback HTTP server. Each connection runs on a task (thread) of its own so that a
// handler may block like the rest of the code; requests on one connection are served in
// order (HTTP/1.1 keep-alive). A request's header must arrive within the header time-out;
// a header larger than the limit is answered 431; malformed requests are answered 400 and
// the connection closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{30000};
  size_t maxHeaderBytes = 1 << 20;
  // A write that makes no progress for this long ends the connection.
  std::chrono::milliseconds writeStallTimeout{30000};
  // A body read that makes no progress for this long fails.
  std::chrono::milliseconds bodyStallTimeout{30000};
};

class HttpServer {
 public:
  // Binds and listens at once, so the port is known before serving. host is a literal
  // address ("127.0.0.1", "::1"); port "0" takes one from the kernel. Errors read like
  // "listen tcp 127.0.0.1:8765: bind: address already in use" and keep the errno.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, const std::string& port,
                                                    ServerOptions options = {});
  ~HttpServer();

  int port() const;
  // "127.0.0.1:8765" or "[::1]:8765".
  std::string address() const;

  // Accepts connections until close(); returns an error only when accepting fails.
  Status serve(Handler handler);
  // Stops accepting, ends the open connections and waits for their tasks.
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrino::base::net
