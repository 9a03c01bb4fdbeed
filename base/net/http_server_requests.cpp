// The requests of one connection on a task: reading a head, the server's refusals, and
// handling a request up to its complete reply.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "base/log.h"
#include "base/net/http_server_impl.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::base::net {

namespace {

// Splits an origin-form or absolute-form target into decoded path and raw query.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view t = target;
  if (startsWith(t, "http://") || startsWith(t, "https://")) {
    size_t scheme = t.find("://");
    size_t slash = t.find_first_of("/?", scheme + 3);
    // The host named in an absolute target is the request's host, whatever the Host
    // header says; checks on the host must see this one.
    r.host = std::string(t.substr(scheme + 3, slash == std::string_view::npos ? std::string_view::npos : slash - scheme - 3));
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (!t.empty() && t[0] == '?') r.rawQuery = std::string(t.substr(1)), t = "/";
  }
  if (t.empty() || (t[0] != '/' && t != "*")) return false;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  auto path = unescapePath(rawPath);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// Why a request's Transfer-Encoding is refused before any handler sees it, or no refusal
// when the body is framed the way the parser reads it. Only chunked is understood, once
// and last. With another coding last, or none, or in an HTTP/1.0 request, nobody can tell
// where the body ends: what follows it would be read as further requests, each with an
// answer of its own, and a client or proxy counting answers falls out of step. A coding
// applied before the chunked one is not understood here.
Refusal transferEncodingRefusal(const HeaderParser& hp, const Request& req) {
  const auto fields = req.headers.values("Transfer-Encoding");
  if (fields.empty()) return {};
  if (hp.get().version() < 11) return {400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request"};
  std::vector<std::string_view> codings;
  for (const auto& line : fields) {
    for (auto piece : split(line, ',')) {
      if (auto coding = trimSpace(piece); !coding.empty()) codings.push_back(coding);
    }
  }
  constexpr std::string_view notLast = "400 Bad Request: chunked must be the last transfer coding, and only once";
  // The parser must frame the body as chunked too, or the two would disagree on where the
  // next request starts.
  if (codings.empty() || !equalFoldAscii(codings.back(), "chunked") || !hp.chunked()) return {400, notLast};
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalFoldAscii(codings[i], "chunked")) return {400, notLast};
  }
  if (codings.size() > 1) return {501, "501 Not Implemented: unsupported transfer coding"};
  return {};
}

bool isPortDigit(char c) { return c >= '0' && c <= '9'; }
bool isHostHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isHostAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A Host value as URI authority without user information: uri-host [ ":" port ], where
// the host is an IP literal in brackets or a registered name or IPv4 address (unreserved,
// percent-encoded and sub-delimiter characters). Empty is valid: a target without an
// authority has an empty Host.
bool wellFormedHost(std::string_view v) {
  std::string_view port;
  if (!v.empty() && v[0] == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1)) {
      if (!isHostHex(c) && c != ':' && c != '.' && !isHostAlnum(c)) return false;
    }
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = v.find(':');
    if (colon != std::string_view::npos) port = v.substr(colon + 1), v = v.substr(0, colon);
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '%') {
        if (i + 2 >= v.size() || !isHostHex(v[i + 1]) || !isHostHex(v[i + 2])) return false;
        i += 2;
      } else if (!isHostAlnum(c) && std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), isPortDigit);
}

std::string endpointText(const tcp::endpoint& ep) {
  // Appended, not "[" + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
  const bool v6 = ep.address().is_v6();
  std::string out = v6 ? "[" : "";
  out += ep.address().to_string();
  out += v6 ? "]:" : ":";
  out += std::to_string(ep.port());
  return out;
}

}  // namespace

namespace http_server_detail {

HeaderParser& newHead(Session& s, const ServerOptions& options) {
  HeaderParser& hp = s.head.emplace();
  hp.maxFieldBytes = options.maxFieldBytes;
  hp.maxFields = options.maxFields;
  hp.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
  hp.body_limit(boost::none);
  return hp;
}

}  // namespace http_server_detail

void HttpServer::Impl::prepare(Session& s) {
  if (s.prepared) return;
  s.prepared = true;
  Connection& c = *s.conn;
  int fd = c.socket.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setTimeout(fd, SO_SNDTIMEO, options.writeStallTimeout);
  beast::error_code ec;
  if (auto ep = c.socket.remote_endpoint(ec); !ec) s.remote = endpointText(ep);
  if (auto ep = c.socket.local_endpoint(ec); !ec) s.local = endpointText(ep);
  // The header limit also bounds what one connection may hold unparsed: a chunk-size line
  // with an endless extension, or endless trailers, fail at the cap.
  c.buffer.max_size(options.maxHeaderBytes + 64 * 1024);
  s.watchId = HangupWatcher::get().watch(fd);
}

bool HttpServer::Impl::runConnection(Session& s, const Handler& handler, bool mayPark) {
  prepare(s);
  Connection& c = *s.conn;
  if (s.refusal) {
    refuse(s, *s.refusal);
    return false;
  }
  if (!s.unsent.empty()) {
    // The rest of a reply the loop could not write without waiting; its request counts as
    // handled until it is out.
    beast::error_code ec;
    TimedStream stream(c.socket, options.writeStallTimeout);
    asio::write(stream, asio::buffer(s.unsent), ec);
    s.unsent.clear();
    setHandling(c, false);
    return !ec && !s.closeAfterUnsent && mayPark;
  }
  for (;;) {
    if (closed.load()) return false;
    Request req;
    if (s.request) {
      // Read on the loop.
      req = std::move(*s.request);
      s.request.reset();
    } else {
      // A head a loop began and left to a task keeps the time it had there.
      const bool begun = s.head && !s.head->is_header_done();
      HeaderParser& hp = begun ? *s.head : newHead(s, options);
      beast::error_code ec;
      auto deadline = begun ? s.headDeadline : Clock::now() + options.headerTimeout;
      while (!hp.is_header_done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          ec = asio::error::timed_out;
          break;
        }
        TimedStream stream(c.socket, left, deadline);
        try {
          bhttp::read_some(stream, c.buffer, hp, ec);
        } catch (const std::exception& e) {
          // Nothing a client sends may end more than its own connection.
          KLOG("http: dropped a request from {} that could not be read: {}", s.remote, e.what());
          refuse(s, {400, "400 Bad Request"});
          return false;
        }
        if (ec) break;
      }
      if (ec) {
        refuse(s, unreadableHeadRefusal(ec));
        return false;
      }
      if (Refusal refusal = readRequest(s, req); refusal.status != 0) {
        refuse(s, refusal);
        return false;
      }
    }
    if (Refusal refusal = transferEncodingRefusal(*s.head, req); refusal.status != 0) {
      refuse(s, refusal);
      return false;
    }
    const bool inPlaceKind = answerableInPlace(s, req);
    if (!serveRequest(s, req, handler, false)) return false;
    // After a request the loop could have answered, the connection waits on a loop; after
    // any other it keeps its task, as its next request most likely needs one too.
    if (mayPark && inPlaceKind) return true;
  }
}

bool HttpServer::Impl::answerableInPlace(const Session& s, const Request& req) const {
  // Only a request with nothing more to read from the peer, and no protocol change: any
  // other handler may wait. A Transfer-Encoding is checked, and refused, on a task.
  return s.head->is_done() && !req.headers.has("Upgrade") && !req.headers.has("Transfer-Encoding") &&
         options.answerInPlace && options.answerInPlace(req);
}

void HttpServer::Impl::refuse(Session& s, const Refusal& refusal) {
  if (refusal.status == 0) return;
  Connection& c = *s.conn;
  const int fd = c.socket.native_handle();
  writeRaw(c, refusal.status, refusal.text);
  // What the client still sends is read and dropped before the close: closed with bytes
  // unread, the connection is reset, and the client may lose the answer.
  ::shutdown(fd, SHUT_WR);
  if (!closed.load()) lingerDiscard(fd, options.lingerTimeout, options.lingerIdle);
}

Refusal HttpServer::Impl::readRequest(Session& s, Request& req) {
  auto& head = s.head->get();
  req.method = std::string(head.method_string());
  req.head = req.method == "HEAD";
  req.version = static_cast<int>(head.version());
  req.target = std::string(head.target());
  req.remoteAddr = s.remote;
  req.localAddr = s.local;
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.host = req.headers.get("Host");
  if (!parseTarget(req.target, req) || req.method.empty()) return {400, "400 Bad Request"};
  if (head.version() >= 11 && !req.headers.has("Host")) {
    return {400, "400 Bad Request: missing required Host header"};
  }
  if (req.headers.values("Host").size() > 1) return {400, "400 Bad Request: too many Host headers"};
  // Checked before any handler: an allow-list behind it would answer such a value as a
  // foreign host (403), where the request is malformed.
  if (!wellFormedHost(req.host) || !wellFormedHost(req.headers.get("Host"))) {
    return {400, "400 Bad Request: malformed Host header"};
  }
  return {};
}

bool HttpServer::Impl::serveRequest(Session& s, Request& req, const Handler& handler, bool onLoop) {
  Connection& c = *s.conn;
  const int fd = c.socket.native_handle();
  const int minor = s.head->get().version() % 10;
  const bool keepAlive = s.head->keep_alive();
  // HTTP/1.0 has no 100 (Continue): its expectation is ignored.
  const bool expectsContinue = s.head->get().version() >= 11 && !s.head->is_done() && expects100Continue(req.headers);

  // A request read while the server shuts down is not started.
  if (!setHandling(c, true)) return false;
  struct HandlingEnd {
    Impl* impl;
    Connection& c;
    std::string& unsent;
    // A reply left for a task to finish keeps its request handled.
    ~HandlingEnd() {
      if (unsent.empty()) impl->setHandling(c, false);
    }
  } handlingEnd{this, c, s.unsent};
  BodyParser bp(std::move(*s.head));
  s.head.reset();
  BodyReaderImpl body(c, bp, options.bodyStallTimeout);
  req.body = &body;
  auto ctx = Context::withCancel(requests);
  req.ctx = ctx;
  bool priority = options.priorityRequest ? options.priorityRequest(req) : isBodilessHealthCheck(req);
  if (priority) setPriority(c, true);
  c.claimUpgrade = [this, &c, priority] { return claimUpgrade(c, priority); };
  c.upgraded = [this, &c](std::function<void()> end) {
    std::lock_guard lock(mu);
    if (auto it = live.find(&c); it != live.end()) it->second.endUpgraded = std::move(end);
  };

  ResponseWriterImpl w(c, req.head, keepAlive, minor, options.writeStallTimeout,
                       onLoop ? &s.unsent : nullptr);
  w.setContext(ctx);
  // A trailer past the field limits is the server's to refuse, as a header would be,
  // whether the handler's read or the drain meets it, and whatever the handler makes of it.
  body.onFieldsTooLarge([&w] { w.replaceWithRefusal(431, "431 Request Header Fields Too Large"); });
  if (expectsContinue) body.expectContinue([&w] { return w.headSent(); }, options.writeStallTimeout);
  // A handler on the loop never waits, so a hang-up has nothing of it to stop.
  const uint64_t watchId = onLoop ? 0 : s.watchId;
  HangupWatcher::get().setRequest(watchId, ctx);
  struct RequestEnd {
    uint64_t id;
    ~RequestEnd() { HangupWatcher::get().setRequest(id, nullptr); }
  } requestEnd{watchId};
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    KLOG("http: panic serving {}: {}", s.remote, e.what());
    ctx->cancel();
    if (!w.headerWritten() && !c.hijacked.load()) writeRaw(c, 500, "500 Internal Server Error", !onLoop);
    return false;
  } catch (...) {
    KLOG("http: panic serving {}", s.remote);
    ctx->cancel();
    return false;
  }
  ctx->cancel();
  if (c.hijacked.load()) return false;
  // A reply that closes the connection needs no drain: an over-limit upload learns of
  // its refusal at once instead of after the drain time.
  bool closing = replyCloses(w.header());
  // A client still waiting for its 100 (Continue) sends no body to drain: the answer goes
  // out at once, and the connection closes after it.
  if (body.continuePending() && !bp.is_done()) closing = true;
  if (closing) w.setKeepAlive(false);
  // Discard a small unread body so the connection can be reused; a large or slow one
  // closes it.
  if (!bp.is_done() && !body.failed() && !closing) {
    body.setDeadline(Clock::now() + options.drainTimeout);
    char sink[16 * 1024];
    size_t drained = 0;
    while (!bp.is_done() && drained < 256 * 1024) {
      auto n = body.read(sink, sizeof sink);
      if (!n || *n == 0) break;
      drained += *n;
    }
    if (!bp.is_done()) w.setKeepAlive(false);
  }
  if (body.failed()) w.setKeepAlive(false);
  bool reusable = w.finish() && w.keepAlive();
  if (priority) setPriority(c, false);
  if (!reusable) {
    // The reply goes out ahead of the close, even with body bytes left unread.
    if (!bp.is_done()) {
      ::shutdown(fd, SHUT_WR);
      // No longer handling: a shutdown from here on ends the wait at once (it closes
      // every connection without a handler), and one already begun skips it.
      setHandling(c, false);
      if (!closed.load()) lingerDiscard(fd, options.lingerTimeout, options.lingerIdle);
    }
    return false;
  }
  return true;
}

std::string serveInputForTesting(std::string_view input, const Handler& handler, ServerOptions options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  auto impl = std::make_shared<HttpServer::Impl>();
  impl->options = std::move(options);
  tcp::socket sock(impl->io);
  beast::error_code ec;
  sock.assign(tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  auto session = std::make_unique<Session>(std::make_unique<Connection>(std::move(sock)));
  {
    std::lock_guard lock(impl->mu);
    impl->live[session->conn.get()] = HttpServer::Impl::LiveConnection{1};
    impl->tasks = 1;
  }
  std::string answered;
  int client = fds[1];
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  // The client writes and reads at once: a server blocked writing answers to a client that
  // is still writing would never read the rest.
  auto clientTask = startThread("fuzz client", [&answered, client, input] {
    // Done, the client sends no more: a server still reading what is left sees the end.
    struct EndOfInput {
      int fd;
      ~EndOfInput() { ::shutdown(fd, SHUT_WR); }
    } endOfInput{client};
    std::string_view rest = input;
    if (rest.empty()) ::shutdown(client, SHUT_WR);
    for (;;) {
      pollfd p{client, static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      if (p.revents & POLLOUT) {
        ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) rest = {};
        if (rest.empty()) ::shutdown(client, SHUT_WR);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0 && answered.size() < (1u << 20)) answered.append(buf, static_cast<size_t>(n));
      }
    }
  });
  if (!clientTask) {
    ::close(client);
    return {};
  }
  std::exception_ptr escaped;
  try {
    impl->runConnection(*session, handler, false);
  } catch (...) {
    escaped = std::current_exception();
  }
  session.reset();  // the client sees the end of the stream
  clientTask->join();
  ::close(client);
  // Whatever left the reader is the finding: it would have ended the connection's task.
  if (escaped) std::rethrow_exception(escaped);
  return answered;
}

}  // namespace kavrino::base::net
