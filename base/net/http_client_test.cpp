/*
 * Exercises the HTTP client end to end over real loopback sockets: one-shot fetches first, then
 * the pooled client and its streaming calls. Ordinary answers come from an in-process HttpServer
 * whose handler picks its behaviour by path. Connections that die at a chosen moment come from a
 * hand-written socket server, which decides by request number when to close. Both listen on a port
 * the kernel picks and run on their own threads, which their destructors join, so what a test
 * declares first and last matters for its shutdown.
 */
#include "base/net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_server.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/testing_eventually.h"

namespace kavrino::base::net {
namespace http_client_test {

using namespace std::chrono_literals;

// Answers by path; "/sleep" waits until the test ends, "/gather" until four of them are in.
Handler testHandler(std::shared_ptr<OneShotEvent> release) {
  struct Gathering {
    std::atomic<int> arrived{0};
    OneShotEvent all;
  };
  // A std::atomic cannot be copied, so the lambda captures a pointer; any copy of the handler then
  // counts into the same gathering.
  auto gathering = std::make_shared<Gathering>();
  return [release, gathering](ResponseWriter& w, Request& r) {
    if (r.path == "/hello") {
      w.header().set("X-Reply", "yes");
      w.header().add("X-Multi", "1");
      w.header().add("X-Multi", "2");
      // The text goes out with a newline added, which is why StatusBodyAndHeaders expects "hello
      // there\n".
      writeText(w, 201, "hello " + r.headers.get("X-Ask"));
    } else if (r.path == "/echo") {
      // A failed read shows up as the word "error" in the answer, so a test comparing bodies fails
      // with a visible cause.
      auto body = r.readBody(1 << 20);
      w.write(r.method + " " + (body ? *body : "error"));
    } else if (r.path == "/big") {
      w.write(std::string(100000, 'b'));
    } else if (r.path == "/stream") {
      // 50 pieces of 1000 bytes, 50,000 in all. Flushing each one sends the head before the total
      // is known, so a client's cap has to count bytes as they arrive.
      for (int i = 0; i < 50; ++i) {
        w.write(std::string(1000, 's'));
        w.flush();
      }
    } else if (r.path == "/sleep") {
      // The 10 s bound ends the wait even if nothing fires the event; normally the TestServer
      // destructor fires it first.
      release->waitFor(10s);
      w.write("late");
    } else if (r.path == "/gather") {
      // Held until four requests are in at once, however late a loaded machine starts them.
      if (++gathering->arrived == 4) gathering->all.fire();
      // The atomic increment lets just one request see 4 and fire the event. With fewer than four
      // requests, each gives up after 10 s and answers anyway.
      gathering->all.waitFor(10s);
      w.write("gathered");
    } else if (r.path == "/redirect") {
      // The target is relative, so a client that follows it must resolve it against the request's
      // own URL.
      w.header().set("Location", "/hello");
      w.writeHeader(301);
    } else {
      notFound(w);
    }
  };
}

// A loopback server on its own thread running testHandler. Its destructor releases
// waiting handlers first, so that close() need not wait for them.
class TestServer {
 public:
  // Without a handler it serves testHandler. If listening fails, the test is marked failed and
  // server_ and thread_ stay empty, which the destructor allows for.
  explicit TestServer(Handler h = nullptr) {
    if (!h) h = testHandler(release);
    auto s = HttpServer::listen("127.0.0.1", "0");
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return;
    server_ = std::move(*s);
    // serve() occupies this thread until close(). The lambda is mutable because it moves its
    // captured handler on.
    thread_ = std::thread([this, h = std::move(h)]() mutable { (void)server_->serve(std::move(h)); });
  }
  ~TestServer() {
    release->fire();
    // close() must come before join(), since the thread ends only when serve() returns.
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const { return "http://" + server_->address() + std::string(path); }

  // Shared with the default handler, so the event lives as long as either holds it. The
  // initializer here runs before the constructor's body, which already passes the pointer on.
  std::shared_ptr<OneShotEvent> release = std::make_shared<OneShotEvent>();

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(Fetch, StatusBodyAndHeaders) {
  TestServer srv;
  ClientRequest req;
  req.url = srv.url("/hello");
  req.headers.add("X-Ask", "there");
  auto r = fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello there\n");
  // Looked up in lower case although the server set "X-Reply": header names compare without regard
  // to case.
  EXPECT_EQ(r->headers.get("x-reply"), "yes");
  // A repeated header keeps its separate values in the order sent, rather than being joined or
  // overwritten.
  EXPECT_EQ(r->headers.values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");

  req.url = srv.url("/missing");
  auto nf = fetch(req);
  ASSERT_TRUE(nf.has_value());  // an HTTP error status is an answer, not a failure
  EXPECT_EQ(nf->status, 404);
}

TEST(Fetch, MethodsAndBodies) {
  TestServer srv;
  ClientRequest post;
  post.method = "POST";
  post.url = srv.url("/echo");
  // The explicit length of 4 keeps the leading NUL byte, which a plain C string would end at. The
  // 5,004-byte body therefore also shows that its size is not found by looking for a terminator.
  post.body = std::string(5000, 'p') + std::string("\0end", 4);  // large enough that a client might wait for 100 Continue
  auto r = fetch(post);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "POST " + post.body);

  ClientRequest emptyPost;
  emptyPost.method = "POST";
  emptyPost.url = srv.url("/echo");
  // A POST without a body must still go out as a POST with an empty body and complete.
  EXPECT_EQ(fetch(emptyPost).value().body, "POST ");

  ClientRequest put = post;
  put.method = "PUT";
  put.body = "x";
  EXPECT_EQ(fetch(put).value().body, "PUT x");

  ClientRequest head;
  head.method = "HEAD";
  head.url = srv.url("/big");
  auto h = fetch(head);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  // The answer to a HEAD announces the size a GET would deliver but carries no body, so the client
  // must not wait for those 100,000 bytes.
  EXPECT_EQ(h->headers.get("Content-Length"), "100000");
}

TEST(Fetch, BodyCap) {
  TestServer srv;
  // The two paths reach the cap differently: /big is written in one go, /stream arrives in flushed
  // pieces.
  for (const char* path : {"/big", "/stream"}) {
    ClientRequest req;
    req.url = srv.url(path);
    req.maxBodyBytes = 1000;
    auto r = fetch(req);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), "too_large") << path;

    req.maxBodyBytes = 100000;  // exactly the size of /big, more than /stream
    auto ok = fetch(req);
    ASSERT_TRUE(ok.has_value()) << path << ": " << ok.error().text();

    // A truncating cap keeps the head of the body and the answer's status.
    req.maxBodyBytes = 1000;
    req.truncate = true;
    auto cut = fetch(req);
    ASSERT_TRUE(cut.has_value()) << path << ": " << cut.error().text();
    EXPECT_EQ(cut->status, 200) << path;
    EXPECT_EQ(cut->body, ok->body.substr(0, 1000)) << path;
  }
}

TEST(Fetch, TimeoutAgainstSlowHandler) {
  TestServer srv;
  ClientRequest req;
  req.url = srv.url("/sleep");
  // Far below the handler's 10 s wait, so only the client's own time-out can end this call.
  req.timeout = 200ms;
  auto r = fetch(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "timeout") << r.error().text();
}

TEST(Fetch, ContextDeadlineBoundsTheCall) {
  TestServer srv;
  ClientRequest req;
  req.url = srv.url("/sleep");
  req.timeout = 30s;  // the context's deadline is shorter
  auto r = fetch(req, Context::withTimeout(Context::background(), 200ms));
  ASSERT_FALSE(r.has_value());
  // The effective limit is the smaller of 30 s and 200 ms. The same moment may be noticed as the
  // transfer's time-out or as the context's deadline, so either kind is accepted.
  EXPECT_TRUE(r.error().hasKind("timeout") || r.error().hasKind("deadline")) << r.error().text();
}

TEST(Fetch, CancelFromAnotherThreadAborts) {
  TestServer srv;
  auto ctx = Context::withCancel(Context::background());
  ClientRequest req;
  req.url = srv.url("/sleep");
  // std::launch::async forces a separate thread; a deferred call would not start until get().
  auto call = std::async(std::launch::async, [&] { return fetch(req, ctx); });
  std::this_thread::sleep_for(100ms);
  ctx->cancel();
  // 8 s is less than the handler's 10 s wait, so a fetch that ignored the cancel and returned only
  // with the late answer fails here.
  ASSERT_EQ(call.wait_for(8s), std::future_status::ready) << "fetch ignored the cancel";
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "canceled") << r.error().text();

  // Already cancelled: no exchange at all.
  auto again = fetch(req, ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), "canceled");
}

TEST(Fetch, ConnectionRefused) {
  // A bound socket that does not listen refuses connections and keeps the port taken.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zero initialization leaves sin_port at 0, so bind() picks a free port and getsockname() writes
  // it back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  req.timeout = 5s;
  auto r = fetch(req);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "connect") << r.error().text();
  // Error texts start with the method and the URL, so a log line shows which request failed.
  EXPECT_TRUE(startsWith(r.error().text(), "GET " + req.url + ": ")) << r.error().text();
}

TEST(Fetch, RedirectsNotFollowedUnlessAsked) {
  TestServer srv;
  ClientRequest req;
  req.url = srv.url("/redirect");
  auto r = fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers.get("Location"), "/hello");

  req.followRedirects = true;
  auto followed = fetch(req);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status, 201);
  EXPECT_EQ(followed->headers.get("X-Reply"), "yes");  // headers of the final answer only
  EXPECT_FALSE(followed->headers.has("Location"));
}

// A proxy from the environment never sees a loopback request, however its address is
// written, nor one marked noProxy.
TEST(Fetch, LoopbackAndNoProxyRequestsBypassTheEnvironmentProxy) {
  TestServer target;
  // This proxy answers everything with 502, so the status tells the route taken: 201 came directly
  // from the target, 502 by way of the proxy.
  TestServer proxy([](ResponseWriter& w, Request&) { writeText(w, 502, "via proxy"); });
  std::string port = target.url("").substr(target.url("").rfind(':') + 1);
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // The environment belongs to the whole process. A destructor clears the variable even when an
  // ASSERT leaves the test early, so later tests do not inherit the proxy.
  struct Unset {
    ~Unset() { ::unsetenv("http_proxy"); }
  } unset;

  ClientRequest mapped;
  mapped.url = "http://[::ffff:127.0.0.1]:" + port + "/hello";
  mapped.timeout = 10s;
  auto direct = fetch(mapped);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->status, 201);

  ClientRequest named;
  // Names under .invalid never resolve, so an answer can only come from the proxy, which replies
  // without looking the name up.
  named.url = "http://kavrino-proxy-test.invalid:" + port + "/hello";
  named.timeout = 10s;
  auto proxied = fetch(named);
  ASSERT_TRUE(proxied) << proxied.error().text();
  EXPECT_EQ(proxied->status, 502);  // the environment's proxy is in force
  named.noProxy = true;
  auto refused = fetch(named);
  EXPECT_FALSE(refused);  // no proxy: the made-up name cannot be reached
}

TEST(Fetch, UrlRewriterForTesting) {
  TestServer srv;
  std::string base = srv.url("");
  // The rewriter is global to the process. Declared after srv, this guard runs before the server
  // goes away, also when an ASSERT returns early.
  struct Restore {
    ~Restore() { setURLRewriterForTesting(nullptr); }
  } restore;
  setURLRewriterForTesting([base](const std::string& url) {
    const std::string product = "https://api.product.invalid";
    return startsWith(url, product) ? base + url.substr(product.size()) : url;
  });
  ClientRequest req;
  req.url = "https://api.product.invalid/hello";
  auto r = fetch(req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 201);

  setURLRewriterForTesting(nullptr);
  req.url = srv.url("/missing");
  auto plain = fetch(req);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->status, 404);  // no longer rewritten
}


// A raw HTTP/1.1 server on loopback that reads each request whole and then, by the
// request's overall number (1 upward), either answers it and keeps the connection or
// closes the connection without an answer.
class ResettingServer {
 public:
  explicit ResettingServer(std::function<bool(int)> closeOnRequest) : closeOn_(std::move(closeOnRequest)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listening socket is ready and all members exist, because the thread
    // uses fd_, mu_ and conns_ at once.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listening socket in the destructor makes accept4() fail, which ends
        // this loop.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // Joining a serving thread waits for its connection to end, either through closeOn_ or because
  // the client closed it. A test whose server keeps connections open must therefore declare the
  // server before the client, so that the client is destroyed first.
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Once the acceptor has ended nobody adds to conns_, so the loop below joins every serving
    // thread.
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }
  int requests() const { return requests_.load(); }
  // Counts connections accepted so far, including closed ones, because finished threads stay in
  // conns_ until the destructor.
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  // Serves one connection until it closes. `buf` lives across requests, so bytes read past the end
  // of one request are kept for the next.
  void serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        // Zero means the client closed the connection and a negative value an error; both end it.
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t length = 0;
      // Searched in a lower-cased copy because header names ignore case; lower-casing ASCII keeps
      // the offsets, so p also fits buf. 15 is the length of "content-length:", and stoul skips
      // the space and stops at the line end. Without the header the length stays 0.
      if (size_t p = toLowerAscii(buf.substr(0, end)).find("content-length:"); p != std::string::npos) {
        length = std::stoul(buf.substr(p + 15));
      }
      // The 4 is the blank line's "\r\n\r\n". For the 46-byte body of post() this reads until buf
      // holds end + 50 bytes, so a request is counted only once it is complete.
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4 + length);
      // Numbered across all connections, so a request sent again on a fresh connection gets the
      // next number.
      int number = ++requests_;
      // Closes after the request was read and counted, so the client cannot tell whether it was
      // acted on.
      if (closeOn_(number)) return (void)::close(c);
      std::string answer = "answer " + std::to_string(number);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
      if (::write(c, reply.data(), reply.size()) < 0) return (void)::close(c);
    }
  }

  std::function<bool(int)> closeOn_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because serving threads count while the test reads.
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  // Guards conns_, which the acceptor extends while a test may ask for connections().
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// The body does not depend on the URL, so post("").body gives the text to expect from /echo.
ClientRequest post(const std::string& url) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
  return req;
}

TEST(PooledClient, ReusesConnectionsAndKeepsAtMostThePerHostLimit) {
  TestServer srv;
  PoolOptions options;
  options.maxIdleConnectionsPerHost = 2;
  PooledClient client(options);
  TransferInfo first, second;
  ASSERT_TRUE(client.fetch(post(srv.url("/echo")), nullptr, &first).has_value());
  auto r = client.fetch(post(srv.url("/echo")), nullptr, &second);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "POST " + post("").body);
  EXPECT_FALSE(first.reusedConnection);
  EXPECT_TRUE(second.reusedConnection);

  // Four at once need four connections; two stay open afterwards.
  std::vector<std::future<Result<ClientResponse>>> calls;
  // /gather holds every answer until four requests are in, so no call can finish early and lend
  // its connection to another.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client.fetch(post(srv.url("/gather"))); }));
  }
  // Collecting every result first makes sure all four calls are over before the idle connections
  // are counted: four came back, the limit keeps two.
  for (auto& c : calls) EXPECT_EQ(c.get().value().body, "gathered");
  EXPECT_EQ(client.idleConnectionsForTesting(), 2u);
}

TEST(PooledClient, ClosesConnectionsIdleLongerThanTheTimeOut) {
  TestServer srv;
  PoolOptions options;
  // Long enough that a loaded machine still finds the connection kept right after the call.
  options.idleConnectionTimeout = 3s;
  // Runs the background task often, so the expired connection is closed soon after its 3 s instead
  // of waiting for the default interval of 30 s.
  options.upkeepInterval = 50ms;
  PooledClient client(options);
  ASSERT_TRUE(client.fetch(post(srv.url("/echo"))).has_value());
  EXPECT_EQ(client.idleConnectionsForTesting(), 1u);
  EXPECT_TRUE(base::eventually([&] { return client.idleConnectionsForTesting() == 0; }));
  TransferInfo info;
  ASSERT_TRUE(client.fetch(post(srv.url("/echo")), nullptr, &info).has_value());
  // A new connection confirms that the old one was really given up, not just left out of the
  // count.
  EXPECT_FALSE(info.reusedConnection);
}

// The second request arrives on the kept connection, which the server then closes
// without an answer. libcurl would send it again on a fresh connection; a request that
// must not be sent twice fails instead, and the server has seen it once.
TEST(PooledClient, RequestThatReachedTheServerIsNotSentAgainUnasked) {
  for (bool mayResend : {false, true}) {
    // Request 1 is answered and leaves a kept connection, request 2 dies on it, and request 3
    // exists only if the client sends again.
    ResettingServer srv([](int n) { return n == 2; });
    PooledClient client;
    ASSERT_TRUE(client.fetch(post(srv.url())).has_value());
    ClientRequest req = post(srv.url());
    req.mayResend = mayResend;
    TransferInfo info;
    auto r = client.fetch(req, nullptr, &info);
    if (mayResend) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, "answer 3");
      EXPECT_EQ(srv.requests(), 3);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), "reset") << r.error().text();
      EXPECT_TRUE(isRetryableTransportError(r.error()));
      // The error counts as retryable, yet the request may have been acted on. A caller needs both
      // answers before repeating something that changes state.
      EXPECT_FALSE(info.requestNeverSent);
      EXPECT_EQ(srv.requests(), 2);
    }
  }
}

TEST(PooledClient, FailureBeforeSendingIsReportedAsNeverSent) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  PooledClient client;
  TransferInfo info;
  // The socket is bound but not listening, so connecting fails before a byte of the request is
  // written.
  auto r = client.fetch(post("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), nullptr, &info);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "connect");
  EXPECT_TRUE(info.requestNeverSent);

  // A fresh connection closed after the request was read: it may have been acted on.
  ResettingServer srv([](int) { return true; });
  // `info` still says requestNeverSent from the refused call, so the check below passes only if
  // fetch sets it anew.
  auto cut = client.fetch(post(srv.url()), nullptr, &info);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), "reset") << cut.error().text();
  EXPECT_FALSE(info.requestNeverSent);
  // post() leaves mayResend true, but a request lost on a fresh connection is still not repeated.
  EXPECT_EQ(srv.requests(), 1);
}


// Receives a streamed answer, recording the order of what arrives.
struct RecordingReceiver : StreamReceiver {
  bool onHead(int s, const Headers& h) override {
    events.push_back("head " + std::to_string(s) + " " + h.get("X-Reply"));
    return true;
  }
  bool onChunk(std::string_view d) override {
    events.push_back("chunk");
    body.append(d);
    // Without onPiece every piece is accepted; with it, its result decides whether the transfer
    // goes on. The piece is recorded either way.
    if (onPiece) return onPiece(d);
    return true;
  }
  std::vector<std::string> events;
  std::string body;
  std::function<bool(std::string_view)> onPiece;
};

TEST(PooledClient, StreamHandsOverTheHeadFirstThenPiecesAsTheyArrive) {
  auto firstSeen = std::make_shared<OneShotEvent>();
  TestServer srv([firstSeen](ResponseWriter& w, Request&) {
    w.header().set("X-Reply", "yes");
    w.write("first");
    w.flush();
    // The rest only once the client has the first piece: a client that waited for the
    // whole answer would never get it.
    if (!firstSeen->waitFor(10s)) return;
    w.write("|second");
  });
  PooledClient client;
  RecordingReceiver rec;
  rec.onPiece = [&](std::string_view) {
    firstSeen->fire();
    return true;
  };
  StreamRequest req;
  req.url = srv.url("/held");
  StreamInfo info;
  ASSERT_TRUE(client.stream(req, rec, nullptr, &info));
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events[0], "head 200 yes");
  // Compares the joined body, not the number of pieces, since the transport may split or merge
  // them.
  EXPECT_EQ(rec.body, "first|second");
  // 5 bytes of "first" plus 7 of "|second".
  EXPECT_EQ(info.bodyBytes, 12u);
  EXPECT_EQ(info.connections, 1);
  EXPECT_TRUE(info.headReceived);
}

TEST(PooledClient, StreamEndsOnReceiverRefusalAndCancellation) {
  TestServer srv;
  PooledClient client;
  StreamRequest req;
  req.url = srv.url("/stream");
  RecordingReceiver refusing;
  refusing.onPiece = [](std::string_view) { return false; };
  auto refused = client.stream(req, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "receiver");

  // Nothing arrives from this path while the handler waits, so the cancel has to end a transfer
  // that is idle.
  req.url = srv.url("/sleep");
  auto ctx = Context::withCancel(Context::background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  RecordingReceiver waiting;
  auto canceled = client.stream(req, waiting, ctx);
  // Joined before the ASSERT: a failing ASSERT returns at once, and destroying a joinable
  // std::thread terminates the process.
  cancel.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind(), "canceled") << canceled.error().text();
}

// A request body handed over in pieces, as a proxy reads it from its own caller.
struct PiecesReader : BodyReader {
  std::vector<std::string> pieces;
  size_t next = 0;
  // Hands out one piece per call however much room there is, so a piece must not be longer than n.
  // Returning 0 marks the end of the body.
  Result<size_t> read(char* buf, size_t n) override {
    if (next == pieces.size()) return size_t{0};
    std::string& p = pieces[next++];
    size_t len = std::min(n, p.size());
    std::memcpy(buf, p.data(), len);
    return len;
  }
};

TEST(PooledClient, StreamSendsTheBodyFromMemoryThenFromAReader) {
  TestServer srv;
  PooledClient client;
  for (bool declared : {true, false}) {
    // Built anew for each round, because one request uses the reader up.
    PiecesReader rest;
    rest.pieces = {"bb", "cc"};
    StreamRequest req;
    req.method = "POST";
    req.url = srv.url("/echo");
    req.body = "aa";
    req.bodyRest = &rest;
    // The declared length covers both sources: 2 bytes from memory plus 4 from the reader. Without
    // it the body goes out chunked, and the server must see the same bytes.
    if (declared) req.contentLength = 6;
    RecordingReceiver rec;
    ASSERT_TRUE(client.stream(req, rec));
    EXPECT_EQ(rec.body, "POST aabbcc") << declared;
  }
}

TEST(PooledClient, StreamedRequestThatReachedTheServerIsNotSentAgainUnasked) {
  ResettingServer srv([](int n) { return n == 2; });
  PooledClient client;
  ASSERT_TRUE(client.fetch(post(srv.url())).has_value());
  StreamRequest req;
  req.method = "POST";
  req.url = srv.url();
  req.body = "{}";
  // Set explicitly because the default allows a second sending.
  req.mayResend = false;
  RecordingReceiver rec;
  auto r = client.stream(req, rec);
  ASSERT_FALSE(r);
  // The first fetch and the one streamed request that was dropped; a third would mean it was sent
  // again.
  EXPECT_EQ(srv.requests(), 2);
}

}  // namespace
}  // namespace kavrino::base::net
