// The loopback HTTP server. A handler runs on a task (thread) of its own so that it may
// block like the rest of the code; requests on one connection are served in order (HTTP/1.1
// keep-alive). A connection's first request is read on a task. After a request that
// ServerOptions::answerInPlace allows, the connection waits on one of the server's event
// loops (one per core the process may use, up to four) instead of holding a task, and such
// requests are handled there, without a task; any other request goes to a task, which
// keeps the connection until it serves an allowed one again, as does a head longer than a
// loop reads. A request's header must arrive within the header time-out, which also bounds
// how long a connection may idle; a header larger than the limit, or of more fields than
// the cap, is answered 431; malformed requests are answered 400 and the connection closed,
// as is a Transfer-Encoding other than chunked once and last (501 for a coding before the
// chunked one), before any handler sees it, as is a Host value that is no host. A client
// that expects 100-continue gets the 100 when the handler first reads the body; a handler
// that answers without reading, or whose answer began before it read, ends the connection
// instead of waiting for a body the client holds back. Every answer carries Date; a HEAD's
// goes out without its body. A trailer past the field limits is answered 431 in place of
// whatever the handler answered, unless its answer has begun.
//
// Any local process may connect, so nothing one connection does may starve the others:
// the connections served at once are capped, and a new connection at the cap closes one
// that is not serving a priority request: first the longest-open of those that never
// presented a priority request, then the longest-open of the rest (see
// ServerOptions::priorityRequest). Upgraded WebSockets leave that count for a cap of their
// own. What one connection buffers is capped by the header limit (which also bounds
// chunk-size lines and trailers), each header or trailer field by the field limit and
// their number by the field count; a body the handler left unread is drained only for a
// short while, and not at all when the reply says "Connection: close". An answer that
// closes the connection while the client still sends, the server's own refusals
// included, is followed by reading and dropping what comes, for a bounded time, so that
// the client reads it instead of meeting a reset. No read of a request, whatever it holds,
// ends more than its own connection; a connection whose task cannot be started is closed
// and the server goes on.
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
  // Connections served at once, upgraded WebSockets not counted.
  size_t maxConnections = 128;
  // Upgraded WebSockets held at once. At the cap an upgrade is refused with 503, unless it
  // is a priority request: that closes the longest-open WebSocket that is not one.
  size_t maxWebSockets = 64;
  // The longest header or trailer field, name and value together; a longer one is
  // answered 431 before it is stored. Must stay below 65,533 (the parser's field store
  // keeps 16-bit offsets).
  size_t maxFieldBytes = 60 * 1024;
  // The most fields in a header, and in a chunked body's trailer; more are answered 431.
  // Real clients send a few dozen.
  size_t maxFields = 256;
  // The longest time spent discarding a body the handler did not read, so that the
  // connection can serve the next request; past it the connection is closed.
  std::chrono::milliseconds drainTimeout{2000};
  // After a reply that closes the connection while the request's body is still coming,
  // the rest is read and dropped before the close: closed with bytes unread, the
  // connection is reset, and a peer still sending (an upload client reads only after it
  // has sent) fails before it reads the reply. Up to lingerTimeout in all, and only
  // while the peer sends something within lingerIdle.
  std::chrono::milliseconds lingerTimeout{30000};
  std::chrono::milliseconds lingerIdle{2000};
  // Decides, once a request's header is read, whether the request earns its connection
  // priority: kept while the handler runs (an upgraded WebSocket for as long as it lives)
  // even at the cap, and closed for room only after the connections that never earned it.
  // Called where the request is handled (its task, or the event loop). Default (empty):
  // isBodilessHealthCheck.
  std::function<bool(const Request&)> priorityRequest;
  // Decides, for a request read on a connection between requests, whether its handler runs
  // on an event loop instead of a task: only for handlers that never wait (no lock held
  // for long, no peer, no disk beyond a small file), as the other connections of that loop
  // wait meanwhile. A request with a body to read or a protocol upgrade never does.
  // Called where the request was read (a loop or a task). Default (empty): none does, and
  // every connection keeps its task.
  std::function<bool(const Request&)> answerInPlace;
};

// A GET or HEAD of "/health" without a body: the health check every listener keeps
// answering under a flood. A request only naming the path, with a body to wait for, is
// not one.
bool isBodilessHealthCheck(const Request& r);

// Replaces how a connection's task is started (a detached std::thread), so that tests can
// act out a process at its thread limit; nullptr restores the default.
void setTaskStarterForTesting(std::function<void(std::move_only_function<void()>)> start);

// Makes accept fail as the kernel would: consulted before each accept of every server, a
// non-zero errno fails that accept with it (no connection is taken), 0 accepts for real;
// nullptr (the default) restores plain accepts.
void setAcceptErrorForTesting(std::function<int()> next);

// Serves one connection on the calling task whose client sends `input` and then ends its
// half, and returns what the server answered (up to 1 MiB). The request reader's fuzz
// target drives the real reader through this.
std::string serveInputForTesting(std::string_view input, const Handler& handler, ServerOptions options = {});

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

  // Accepts connections until close(). Failures of one connection or passing shortages
  // (descriptors, buffers, memory: after a short pause) are logged once per kind and
  // accepting goes on; an error is returned only when the listening socket itself fails.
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
