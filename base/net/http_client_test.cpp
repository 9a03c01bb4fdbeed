#include "base/net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "base/net/http_server.h"
#include "base/strings.h"
#include "base/sync.h"

namespace kavrino::base::net {
namespace {

using namespace std::chrono_literals;

// Answers by path; "/sleep" waits until the test ends.
Handler testHandler(std::shared_ptr<OneShotEvent> release) {
  return [release](ResponseWriter& w, Request& r) {
    if (r.path == "/hello") {
      w.header().set("X-Reply", "yes");
      w.header().add("X-Multi", "1");
      w.header().add("X-Multi", "2");
      writeText(w, 201, "hello " + r.headers.get("X-Ask"));
    } else if (r.path == "/echo") {
      auto body = r.readBody(1 << 20);
      w.write(r.method + " " + (body ? *body : "error"));
    } else if (r.path == "/big") {
      w.write(std::string(100000, 'b'));
    } else if (r.path == "/stream") {
      for (int i = 0; i < 50; ++i) {
        w.write(std::string(1000, 's'));
        w.flush();
      }
    } else if (r.path == "/sleep") {
      release->waitFor(10s);
      w.write("late");
    } else if (r.path == "/redirect") {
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
  TestServer() {
    Handler h = testHandler(release);
    auto s = HttpServer::listen("127.0.0.1", "0");
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(h)]() mutable { (void)server_->serve(std::move(h)); });
  }
  ~TestServer() {
    release->fire();
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const { return "http://" + server_->address() + std::string(path); }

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
  EXPECT_EQ(r->headers.get("x-reply"), "yes");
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
  post.body = std::string(5000, 'p') + std::string("\0end", 4);  // large enough that a client might wait for 100 Continue
  auto r = fetch(post);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "POST " + post.body);

  ClientRequest emptyPost;
  emptyPost.method = "POST";
  emptyPost.url = srv.url("/echo");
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
  EXPECT_EQ(h->headers.get("Content-Length"), "100000");
}

TEST(Fetch, BodyCap) {
  TestServer srv;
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
  }
}

TEST(Fetch, TimeoutAgainstSlowHandler) {
  TestServer srv;
  ClientRequest req;
  req.url = srv.url("/sleep");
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
  EXPECT_TRUE(r.error().hasKind("timeout") || r.error().hasKind("deadline")) << r.error().text();
}

TEST(Fetch, CancelFromAnotherThreadAborts) {
  TestServer srv;
  auto ctx = Context::withCancel(Context::background());
  ClientRequest req;
  req.url = srv.url("/sleep");
  auto call = std::async(std::launch::async, [&] { return fetch(req, ctx); });
  std::this_thread::sleep_for(100ms);
  ctx->cancel();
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

TEST(Fetch, UrlRewriterForTesting) {
  TestServer srv;
  std::string base = srv.url("");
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

}  // namespace
}  // namespace kavrino::base::net
