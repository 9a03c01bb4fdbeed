// The loopback HTTP server. Each connection runs on a task (thread) of its own so that a
// handler may block like the rest of the code; requests on one connection are served in
// order (HTTP/1.1 keep-alive). A request's header must arrive within the header time-out;
// a header larger than the limit is answered 431; malformed requests are answered 400 and
// the connection closed.
//
// Any local process may connect, so nothing one connection does may starve the others:
// the connections served at once are capped, and a new connection at the cap closes the
// longest-open one that is not serving a priority request (see setPriorityRequestCheck);
// what one connection buffers is capped by the header limit (which also bounds chunk-size
// lines and trailers); a body the handler left unread is drained only for a short while.
// A connection whose task cannot be started is closed and the server goes on.
#pragma once

#include <chrono>
#include <functional>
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
  // Connections served at once.
  size_t maxConnections = 128;
  // The longest time spent discarding a body the handler did not read, so that the
  // connection can serve the next request; past it the connection is closed.
  std::chrono::milliseconds drainTimeout{2000};
};

// Decides, once a request's header is read, whether its connection is kept while the
// handler runs even when the connection cap is reached. Set once at start-up, before
// serving. Default (nullptr): only "/health" requests are priority.
void setPriorityRequestCheck(std::function<bool(const Request&)> check);

// Replaces how a connection's task is started (a detached std::thread), so that tests can
// act out a process at its thread limit; nullptr restores the default.
void setTaskStarterForTesting(std::function<void(std::move_only_function<void()>)> start);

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
  // Stops accepting and closes the connections that are between requests; requests
  // being handled go on. Waits until they end or the deadline passes; a request still
  // running then is left to finish on its own (the server may be destroyed meanwhile).
  void shutdown(std::chrono::milliseconds deadline);
  // Breaks the listening socket so that serve() fails, as a dead listener would.
  void killListenerForTesting();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavrino::base::net
