#include "base/net/websocket_client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::base::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::mutex gExtraCAMu;
std::string gExtraCAFile;  // guarded by gExtraCAMu

std::string firstSetEnv(std::string_view upper, std::string_view lower) {
  std::string v = env::trimmed(upper);
  return v.empty() ? env::trimmed(lower) : v;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// NO_PROXY entries: "*" exempts everything; "name" exempts the name and its subdomains;
// ".name" or "*.name" only its subdomains; an address exempts itself; "entry:port" only
// that port.
bool noProxyExempts(const std::string& host, const std::string& port) {
  std::string list = toLowerAscii(firstSetEnv("NO_PROXY", "no_proxy"));
  for (auto raw : split(list, ',')) {
    std::string entry(trimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (startsWith(entry, "*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0) return true;
      continue;
    }
    if (host == entry) return true;
    std::string dotted = "." + entry;
    if (host.size() > dotted.size() && host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) return true;
  }
  return false;
}

std::string defaultPort(const URL& u) { return u.port.empty() ? (u.scheme == "wss" ? "443" : "80") : u.port; }

struct Target {
  URL url;
  std::string host;       // name to resolve and verify
  std::string port;       // never empty
  std::string hostHeader;  // as written in the URL
  std::string requestTarget;
  // Set when a proxy is used.
  std::string proxyHost, proxyPort, proxyAuth;
  // Where the TCP connection goes: the proxy when there is one.
  const std::string& connectHost() const { return proxyHost.empty() ? host : proxyHost; }
  const std::string& connectPort() const { return proxyHost.empty() ? port : proxyPort; }
};

using Endpoints = std::vector<tcp::endpoint>;

// Why a dial must stop waiting, if it must.
std::optional<Error> dialAbort(const ContextPtr& ctx, SteadyTime deadline, std::chrono::milliseconds limit) {
  if (ctx && ctx->done()) return Error("websocket dial canceled", "canceled");
  if (std::chrono::steady_clock::now() >= deadline) {
    return Error(fmt::format("websocket handshake timed out after {}ms", limit.count()), "timeout");
  }
  return std::nullopt;
}

struct NameLookup {
  std::mutex mu;
  std::condition_variable finished;
  std::optional<Result<Endpoints>> result;  // guarded by mu
};

// The addresses to connect to. A literal address is used as it is. A name is looked up on
// a task of our own rather than by Asio's resolver, whose own thread, when the thread
// limit refuses it, throws out of the I/O task and ends the process; here that is a
// failed dial, redialled later. getaddrinfo cannot be interrupted, so a dial that is
// canceled or out of time returns at once and leaves the lookup to end by itself.
Result<Endpoints> lookUp(const std::string& host, const std::string& port, SteadyTime deadline,
                         std::chrono::milliseconds limit, const ContextPtr& ctx) {
  const std::string stage = fmt::format("dial tcp {}:{}", host, port);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  unsigned portNumber = 0;
  auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (!ec && parseError == std::errc() && end == port.data() + port.size() && portNumber <= 65535) {
    return Endpoints{tcp::endpoint(literal, static_cast<unsigned short>(portNumber))};
  }
  auto lookup = std::make_shared<NameLookup>();
  auto started = startDetached("the WebSocket name lookup", [lookup, host, port] {
    Result<Endpoints> result = Endpoints{};
    try {
      asio::io_context io(1);
      tcp::resolver resolver(io);
      boost::system::error_code err;
      auto found = resolver.resolve(host, port, err);
      if (err) {
        result = fail(Error(err.message(), "connect"));
      } else {
        for (const auto& entry : found) result->push_back(entry.endpoint());
      }
    } catch (const std::exception& e) {
      result = fail(Error(e.what(), "connect"));
    }
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(result);
    lookup->finished.notify_all();
  });
  if (!started) return fail(wrap(started.error(), stage));
  std::unique_lock lock(lookup->mu);
  while (!lookup->result) {
    if (auto abort = dialAbort(ctx, deadline, limit)) return fail(*abort);
    lookup->finished.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (!*lookup->result) return fail(Error(stage + ": " + lookup->result->error().text(), "connect"));
  return std::move(**lookup->result);
}

// One connection owns its I/O context and the task that runs it. Every operation on the
// stream runs on that task; callers post work and wait for its promise.
template <class WS>
class ClientWebSocket final : public WebSocketConn {
 public:
  template <class... Args>
  explicit ClientWebSocket(Args&&... args)
      : ws_(ioc_, std::forward<Args>(args)...), work_(ioc_.get_executor()) {
    if (auto t = startThread("WebSocket client I/O", [this] { runIO(); })) {
      thread_ = std::move(*t);
    } else {
      startError_ = t.error();
    }
  }

  ~ClientWebSocket() override {
    asio::post(ioc_, [this] { closeOnIO(); });
    work_.reset();
    // Closing ended every pending operation, so run() returns once their handlers ran.
    if (thread_.joinable()) {
      thread_.join();
    } else {
      runIO();  // runs the close posted above on this task
    }
  }

  // Connects to the looked-up endpoints and completes the handshake by the deadline.
  Status dial(const Target& t, Endpoints endpoints, const WebSocketDialOptions& options, SteadyTime deadline,
              const ContextPtr& ctx) {
    if (startError_) return fail(wrap(*startError_, "websocket: dial"));
    ws_.read_message_max(options.readMessageMax);
    std::string userAgent = "kavrino-ruroz";
    Headers extra = options.headers;
    ws_.set_option(websocket::stream_base::decorator([extra, userAgent](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, userAgent);
      for (const auto& [k, v] : extra.entries()) req.set(k, v);
    }));
    auto fut = asio::co_spawn(ioc_, dialSteps(t, std::move(endpoints)), asio::use_future);
    std::optional<Error> abort;
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      abort = dialAbort(ctx, deadline, options.handshakeTimeout);
      if (abort) {
        // A step that begins after a close (the next address's connect) opens a fresh
        // socket, which would then wait for ever: close until the dial ends.
        do {
          asio::post(ioc_, [this] { closeOnIO(); });
        } while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
        break;
      }
    }
    try {
      fut.get();
    } catch (const boost::system::system_error& e) {
      if (abort) return fail(*abort);
      return fail(Error(describeFailure(e.code()), "connect"));
    } catch (const std::exception& e) {
      if (abort) return fail(*abort);
      return fail(Error(stage_ + ": " + e.what(), "connect"));
    }
    if (abort) {
      closeNetwork();
      return fail(*abort);
    }
    return {};
  }

  Result<std::string> read() override {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    startRead(p);
    return settle(f, "websocket read");
  }

  void startRead(const std::shared_ptr<std::promise<Result<std::string>>>& p) {
    asio::post(ioc_, [this, p] {
      readBuf_.clear();
      ws_.async_read(readBuf_, [this, p](beast::error_code ec, size_t) {
        if (ec == websocket::error::closed) {
          const auto& reason = ws_.reason();
          p->set_value(fail(fmt::format("websocket: close {} {}", static_cast<int>(reason.code), std::string(reason.reason.c_str()))));
        } else if (ec) {
          p->set_value(fail(Error("websocket read: " + ec.message(), "io")));
        } else {
          p->set_value(beast::buffers_to_string(readBuf_.data()));
        }
      });
    });
  }

  Result<std::string> readWithin(std::chrono::milliseconds limit) override {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    startRead(p);
    if (f.wait_for(limit) != std::future_status::ready) {
      closeNetwork();
      f.wait();
      return fail(Error("websocket: read deadline exceeded", "timeout"));
    }
    return settle(f, "websocket read");
  }

  Status writeText(std::string_view data, std::chrono::milliseconds deadline) override {
    std::lock_guard lock(writeMu_);
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    auto buf = std::make_shared<std::string>(data);
    asio::post(ioc_, [this, p, buf] {
      ws_.text(true);
      ws_.async_write(asio::buffer(*buf), [p, buf](beast::error_code ec, size_t) {
        p->set_value(ec ? Status(fail(Error("websocket write: " + ec.message(), "io"))) : Status());
      });
    });
    if (deadline.count() > 0 && f.wait_for(deadline) != std::future_status::ready) {
      closeNetwork();
      f.wait();
      return fail(Error("websocket write timed out", "timeout"));
    }
    return settle(f, "websocket write");
  }

  Status closeNetwork() override {
    if (closed_.exchange(true)) return fail("websocket already closed");
    asio::post(ioc_, [this] { closeOnIO(); });
    return {};
  }

  const std::string& subprotocol() const override { return subprotocol_; }
  const std::string& remoteAddr() const override { return remote_; }

 private:
  // Nothing may leave the I/O task: an exception out of a thread ends the process. A
  // handler that throws loses only its own operation, whose waiter then sees it fail
  // (settle); the others go on.
  void runIO() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        KLOG("websocket: an operation of the I/O task failed: {}", e.what());
      } catch (...) {
        KLOG("websocket: an operation of the I/O task failed");
      }
    }
  }

  // The result an I/O operation promised; an operation dropped without one fails.
  template <class T>
  static T settle(std::future<T>& f, std::string_view what) {
    try {
      return f.get();
    } catch (const std::exception& e) {
      return fail(Error(fmt::format("{}: {}", what, e.what()), "io"));
    }
  }

  void closeOnIO() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  std::string describeFailure(const beast::error_code& ec) {
    if (ec == websocket::error::upgrade_declined) return fmt::format("websocket: bad handshake (HTTP {})", declinedStatus_);
    return stage_ + ": " + ec.message();
  }

  asio::awaitable<void> dialSteps(Target t, Endpoints endpoints) {
    auto& stream = beast::get_lowest_layer(ws_);
    stage_ = fmt::format("dial tcp {}:{}", t.connectHost(), t.connectPort());
    auto endpoint = co_await stream.async_connect(endpoints, asio::use_awaitable);
    remote_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());

    if (!t.proxyHost.empty()) {
      std::string authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
      stage_ = "proxy CONNECT " + authority;
      std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
      if (!t.proxyAuth.empty()) req += "Proxy-Authorization: Basic " + t.proxyAuth + "\r\n";
      req += "\r\n";
      co_await asio::async_write(stream, asio::buffer(req), asio::use_awaitable);
      std::string answer;
      size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(answer, 16384), "\r\n\r\n",
                                                 asio::use_awaitable);
      std::string statusLine = answer.substr(0, answer.find("\r\n"));
      auto parts = split(statusLine, ' ');
      if (parts.size() < 2 || !startsWith(parts[0], "HTTP/1.") || parts[1] != "200") {
        throw std::runtime_error(statusLine.empty() ? "no answer" : statusLine);
      }
      if (answer.size() > n) throw std::runtime_error("proxy sent data before the tunnel was used");
    }

    if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
      stage_ = "tls handshake with " + t.host;
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        throw std::runtime_error("cannot set the TLS server name");
      }
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }

    stage_ = "websocket handshake with " + t.hostHeader;
    websocket::response_type res;
    beast::error_code ec;
    co_await ws_.async_handshake(res, t.hostHeader, t.requestTarget, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      declinedStatus_ = res.result_int();
      throw boost::system::system_error(ec);
    }
    subprotocol_ = std::string(res[beast::http::field::sec_websocket_protocol]);
  }

  asio::io_context ioc_{1};
  WS ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<Error> startError_;  // the I/O task could not start: nothing works
  beast::flat_buffer readBuf_;  // used on the I/O task only
  std::mutex writeMu_;          // one write at a time
  std::atomic<bool> closed_{false};
  std::string stage_;  // written by the dial steps, read after they ended
  unsigned declinedStatus_ = 0;
  std::string subprotocol_;
  std::string remote_;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

Result<Target> buildTarget(const std::string& raw) {
  auto parsed = parseURL(raw);
  if (!parsed) return fail(Error("malformed websocket URL", "io"));
  Target t;
  t.url = *parsed;
  if (t.url.scheme != "ws" && t.url.scheme != "wss") return fail(Error(fmt::format("unsupported websocket scheme {}", t.url.scheme), "io"));
  if (t.url.host.empty()) return fail(Error("websocket URL has no host", "io"));
  t.host = t.url.hostName();
  t.port = defaultPort(t.url);
  t.hostHeader = t.url.hostPort();
  t.requestTarget = t.url.path.empty() ? "/" : t.url.path;
  if (t.url.hasQuery) t.requestTarget += "?" + t.url.query;

  std::string proxy = proxyForWebSocket(t.url);
  if (!proxy.empty()) {
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto p = parseURL(proxy);
    if (!p || p->host.empty()) return fail(Error("malformed proxy setting", "io"));
    if (p->scheme != "http") return fail(Error(fmt::format("unsupported proxy scheme {}", p->scheme), "io"));
    t.proxyHost = p->hostName();
    t.proxyPort = p->port.empty() ? "80" : p->port;
    if (p->hasUserinfo) {
      auto decoded = unescapeQuery(replaceAll(p->userinfo, "+", "%2B"));
      t.proxyAuth = base64Encode(decoded ? *decoded : p->userinfo);
    }
  }
  return t;
}

}  // namespace

std::string proxyForWebSocket(const URL& target) {
  std::string host = toLowerAscii(target.hostName());
  if (host.empty() || isLoopbackHost(host)) return "";
  std::string proxy = target.scheme == "wss" ? firstSetEnv("HTTPS_PROXY", "https_proxy") : firstSetEnv("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || noProxyExempts(host, defaultPort(target))) return "";
  return proxy;
}

void setWebSocketExtraCAFileForTesting(std::string pemPath) {
  std::lock_guard lock(gExtraCAMu);
  gExtraCAFile = std::move(pemPath);
}

Result<std::shared_ptr<WebSocketConn>> dialWebSocket(const std::string& url, const WebSocketDialOptions& options,
                                                     const ContextPtr& ctx) {
  auto target = buildTarget(url);
  if (!target) return fail(target.error());
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
  auto endpoints = lookUp(target->connectHost(), target->connectPort(), deadline, options.handshakeTimeout, ctx);
  if (!endpoints) return fail(endpoints.error());
  if (target->url.scheme == "ws") {
    auto conn = std::make_shared<ClientWebSocket<PlainWS>>();
    if (auto s = conn->dial(*target, std::move(*endpoints), options, deadline, ctx); !s) return fail(s.error());
    return std::shared_ptr<WebSocketConn>(conn);
  }
  auto tlsContext = std::make_shared<ssl::context>(ssl::context::tls_client);
  tlsContext->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  tlsContext->set_default_verify_paths(ec);
  {
    std::lock_guard lock(gExtraCAMu);
    if (!gExtraCAFile.empty()) tlsContext->load_verify_file(gExtraCAFile, ec);
  }
  // The context must outlive the stream that refers to it.
  struct Holder {
    std::shared_ptr<ssl::context> context;
    std::shared_ptr<ClientWebSocket<TlsWS>> conn;
  };
  auto holder = std::make_shared<Holder>();
  holder->context = tlsContext;
  holder->conn = std::make_shared<ClientWebSocket<TlsWS>>(*tlsContext);
  if (auto s = holder->conn->dial(*target, std::move(*endpoints), options, deadline, ctx); !s) return fail(s.error());
  // Aliasing: callers hold the connection, which keeps the holder (and the context) alive.
  return std::shared_ptr<WebSocketConn>(holder, holder->conn.get());
}

}  // namespace kavrino::base::net
