#include "base/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <string>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/net/http_client.h"
#include "base/log.h"
#include "base/net/websocket.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"

namespace kavrino::base::net {
namespace http_server_test {

using namespace std::chrono_literals;

// A server on a kernel-chosen loopback port, serving on its own thread until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}, const std::string& host = "127.0.0.1") {
    auto s = HttpServer::listen(host, "0", opts);
    if (!s) {
      error_ = s.error().text();
      return;
    }
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(h)]() mutable { served_ = server_->serve(std::move(h)); });
  }
  ~TestServer() { stop(); }
  void stop() {
    if (!server_) return;
    server_->close();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  const Status& served() const { return served_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Status served_;
  std::string error_;
};

// A raw client socket; every read gives up after a few seconds rather than hanging the test.
class RawConn {
 public:
  explicit RawConn(int port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    a6.sin6_addr = in6addr_loopback;
    int rc = v6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                : ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads into the buffer; 0 at end of stream, -1 on error or time-out (errno says which).
  ssize_t fill() {
    char buf[16384];
    ssize_t n;
    do n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) buf_.append(buf, static_cast<size_t>(n));
    return n;
  }

  // Everything until the peer closes; `closed` tells whether it did (not a time-out/reset).
  std::string readAll(bool* closed = nullptr) {
    ssize_t n;
    while ((n = fill()) > 0) {
    }
    if (closed) *closed = n == 0;
    std::string out;
    out.swap(buf_);
    return out;
  }

  // Reads until the unconsumed input contains needle; false on end of stream or time-out.
  bool waitFor(std::string_view needle) {
    while (buf_.find(needle) == std::string::npos) {
      if (fill() <= 0) return false;
    }
    return true;
  }

  // True when the peer closes with nothing more to read.
  bool atEof() {
    if (!buf_.empty()) return false;
    return fill() == 0;
  }
  // The server ended the connection: a clean end, or a reset for a connection it had not
  // yet accepted when it closed.
  bool ended() {
    if (!buf_.empty()) return false;
    ssize_t n = fill();
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  struct Response {
    int status = 0;
    std::string head;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool chunked = false;
  };

  // One response; the body is framed by Content-Length or chunked encoding unless
  // noBody (HEAD); without either it is read to the end of the stream.
  std::optional<Response> readResponse(bool noBody = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return std::nullopt;
    }
    Response r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    auto lines = split(r.head, '\n');
    if (lines.empty() || lines[0].size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(lines[0].substr(9, 3)));
    for (size_t i = 1; i < lines.size(); ++i) {
      auto line = trimSpace(lines[i]);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      r.headers[toLowerAscii(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
    }
    if (noBody || r.status == 204 || r.status == 304) return r;
    if (r.headers["transfer-encoding"] == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (fill() <= 0) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (fill() <= 0) return std::nullopt;
        }
        r.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (r.headers.count("content-length")) {
      size_t len = std::stoul(r.headers["content-length"]);
      while (buf_.size() < len) {
        if (fill() <= 0) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return r;
    }
    r.body = readAll();
    return r;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// ---- request handling --------------------------------------------------------

TEST(HttpServer, RequestFieldsReachHandler) {
  std::mutex mu;
  Request seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    std::lock_guard l(mu);
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    seen.host = r.host;
    seen.remoteAddr = r.remoteAddr;
    seen.headers = r.headers;
    w.write(r.queryValue("q"));
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send("POST /a%20b/c?q=x+y%26z&n=1 HTTP/1.1\r\nHost: example:1\r\nX-One: 1\r\nx-one: 2\r\n"
                     "Content-Length: 0\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "x y&z");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  std::lock_guard l(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?q=x+y%26z&n=1");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.rawQuery, "q=x+y%26z&n=1");
  EXPECT_EQ(seen.host, "example:1");
  EXPECT_TRUE(startsWith(seen.remoteAddr, "127.0.0.1:")) << seen.remoteAddr;
  EXPECT_EQ(seen.headers.values("X-ONE"), (std::vector<std::string>{"1", "2"}));
}

TEST(HttpServer, KeepAliveServesRequestsInOrderOnOneConnection) {
  std::atomic<int> n{0};
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard l(mu);
      remotes.insert(r.remoteAddr);
    }
    w.write(r.path + " #" + std::to_string(++n));
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  // The second request is sent before the first answer is read (pipelined).
  ASSERT_TRUE(c.send(get("/one") + get("/two")));
  auto r1 = c.readResponse();
  auto r2 = c.readResponse();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "/one #1");
  EXPECT_EQ(r2->body, "/two #2");
  EXPECT_EQ(r1->headers.count("connection"), 0u);
  ASSERT_TRUE(c.send(get("/three")));
  auto r3 = c.readResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "/three #3");
  std::lock_guard l(mu);
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(HttpServer, ConnectionCloseAndHttp10EndTheConnection) {
  TestServer srv([](ResponseWriter& w, Request&) { w.write("bye"); });
  ASSERT_TRUE(srv.ok()) << srv.error();
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/", "Connection: close\r\n")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(c.atEof());
  }
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));  // no Host needed in 1.0
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(startsWith(r->head, "HTTP/1.0 200 OK\r\n")) << r->head;
    EXPECT_EQ(r->body, "bye");
    EXPECT_TRUE(c.atEof());
  }
}

TEST(HttpServer, HeadGetsHeadersWithoutBody) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().set("X-Kind", "page");
    w.write("twelve bytes");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  // A body after the HEAD answer would be taken for the start of the next answer.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + get("/")));
  auto head = c.readResponse(/*noBody=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["x-kind"], "page");
  EXPECT_EQ(head->headers["content-length"], "12");
  auto next = c.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "twelve bytes");
}

TEST(HttpServer, NoBodyStatusesSendNoBody) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.writeHeader(r.path == "/204" ? 204 : 304);
    w.write("ignored");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/204") + get("/304") + get("/204")));
  for (int want : {204, 304, 204}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want);
    EXPECT_EQ(r->headers.count("content-length"), 0u);
  }
}

TEST(HttpServer, ReadBodyContentLengthAndChunked) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1 << 20);
    if (!body) {
      writeText(w, 500, body.error().text());
      return;
    }
    w.write("got:" + *body);
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  std::string big(100000, 'b');
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"));
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big));
  ASSERT_TRUE(c.send(get("/")));  // no body at all
  auto r1 = c.readResponse();
  auto r2 = c.readResponse();
  auto r3 = c.readResponse();
  auto r4 = c.readResponse();
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r1->body, "got:hello");
  EXPECT_EQ(r2->body, "got:abc0123456789abcdef");
  EXPECT_EQ(r3->body, "got:" + big);
  EXPECT_EQ(r4->body, "got:");
}

TEST(HttpServer, ReadBodyLimitIsTooLarge) {
  std::atomic<bool> tooLarge{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto body = r.readBody(10);
    if (!body && body.error().kind() == "too_large") {
      tooLarge = true;
      writeText(w, 413, "too large");
      return;
    }
    w.write(body ? *body : "error");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"));
  auto ok = c.readResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "0123456789");  // exactly the limit is fine
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n0123456789A"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(tooLarge);
}

TEST(HttpServer, SmallUnreadBodyKeepsConnectionUsable) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send("POST /first HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')));
  ASSERT_TRUE(c.send("POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nGET \r\n0\r\n\r\n"));
  ASSERT_TRUE(c.send(get("/second")));
  auto r1 = c.readResponse();
  auto r2 = c.readResponse();
  auto r3 = c.readResponse();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "/first");
  EXPECT_EQ(r2->body, "/chunked");
  EXPECT_EQ(r3->body, "/second");  // the unread bodies were not taken for requests
}

TEST(HttpServer, LargeUnreadBodyGetsAnswerThenCleanClose) {
  std::atomic<int> requests{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++requests;
    w.write("skipped");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  const size_t size = 4 << 20;
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  // The body is sent from another thread: the server may stop reading it.
  std::thread writer([&] {
    std::string piece(64 * 1024, 'z');
    for (size_t sent = 0; sent < size; sent += piece.size()) {
      if (!c.send(piece)) break;
    }
  });
  auto r = c.readResponse();
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "skipped");
  if (r->headers["connection"] == "close") {
    // Nothing else follows: the rest of the body is never parsed as a request.
    EXPECT_EQ(c.readAll(), "");
    srv.stop();
    EXPECT_EQ(requests.load(), 1);
  } else {
    ASSERT_TRUE(c.send(get("/next")));
    auto next = c.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    srv.stop();
    EXPECT_EQ(requests.load(), 2);
  }
}

// ---- malformed and hostile requests ------------------------------------------

TEST(HttpServer, MalformedRequestsGet400AndClose) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter&, Request&) { ++calls; });
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1 extra\r\nHost: t\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: t\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                          // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",   // two Hosts
      "GET / HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
  };
  for (const auto& req : cases) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(req));
    bool closed = false;
    std::string got = c.readAll(&closed);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 400 Bad Request\r\n")) << req << " -> " << got;
    EXPECT_TRUE(closed) << req;
  }
  EXPECT_EQ(calls, 0);
}

// Only chunked is understood, once and last. Any other Transfer-Encoding leaves the body's
// end unknowable: no handler may see the request, and what follows it must not be read as
// further requests, each with an answer of its own.
TEST(HttpServer, TransferEncodingIsChunkedOnceAndLastOrRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    ++calls;
    if (r.path == "/next") return w.write("next");
    auto body = r.readBody(1 << 20);
    w.write(body ? "got:" + *body : "error");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string chunked = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string name, fields, body;
    int status;  // 200: read as chunked, and the connection goes on
    std::string version = "HTTP/1.1";
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked, 200},
      {"mixed case", "Transfer-Encoding: ChUnKeD\r\n", chunked, 200},
      {"extension and trailer", "Transfer-Encoding: chunked\r\n", "3;x=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 200},
      {"gzip", "Transfer-Encoding: gzip\r\n", chunked, 400},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", chunked, 400},
      {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", chunked, 400},
      {"identity", "Transfer-Encoding: identity\r\n", chunked, 400},
      {"empty", "Transfer-Encoding: \r\n", chunked, 400},
      {"unknown", "Transfer-Encoding: x-unknown\r\n", chunked, 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", chunked, 400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, 501},
      {"unknown, chunked", "Transfer-Encoding: x-unknown,CHUNKED\r\n", chunked, 501},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked, 501},
      {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunked, 400},
      {"gzip with Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc", 400},
      {"Content-Length with gzip", "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n", "abc", 400},
      {"HTTP/1.0 chunked", "Transfer-Encoding: chunked\r\n", chunked, 400, "HTTP/1.0"},
      {"HTTP/1.0 gzip", "Transfer-Encoding: gzip\r\n", chunked, 400, "HTTP/1.0"},
  };
  for (const auto& tc : cases) {
    calls = 0;
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("POST /read " + tc.version + "\r\nHost: t\r\n" + tc.fields + "\r\n" + tc.body + get("/next")))
        << tc.name;
    if (tc.status == 200) {
      auto r = c.readResponse();
      auto next = c.readResponse();
      ASSERT_TRUE(r && next) << tc.name;
      EXPECT_EQ(r->status, 200) << tc.name;
      EXPECT_EQ(r->body, "got:abc") << tc.name;
      EXPECT_EQ(next->body, "next") << tc.name;
      EXPECT_EQ(calls.load(), 2) << tc.name;
      continue;
    }
    // One answer, then a clean end: what the client sent after the head was read and
    // dropped, none of it taken for a request.
    bool closed = false;
    std::string got = c.readAll(&closed);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 " + std::to_string(tc.status) + " ")) << tc.name << ": " << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << tc.name;
    EXPECT_EQ(got.find("\r\n\r\n"), got.rfind("\r\n\r\n")) << tc.name << ": a second head in " << got;
    EXPECT_TRUE(closed) << tc.name << ": " << std::strerror(errno);
    EXPECT_EQ(calls.load(), 0) << tc.name;
  }
}

// A client that sends "Expect: 100-continue" holds its body back until the server asks for
// it; a server that waited for the body first would stall it.
TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  ServerOptions opts;
  opts.drainTimeout = 1h;  // a drain of a body that never comes would hold the answer back
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/refuse") return writeText(w, 401, "no");
    if (r.path == "/stream") {
      // The answer's head goes out first; the client was never told to go on, so the rest
      // of its body may never come.
      w.write("got:");
      w.flush();
      char part[3];  // less than the client sent, so that the read returns without the rest
      auto n = r.body->read(part, sizeof part);
      if (n) w.write(std::string_view(part, *n));
      return;
    }
    auto body = r.readBody(1 << 20);
    w.write(body ? "got:" + *body : "error");
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  struct Case {
    std::string name, request, body;
    bool continued;  // a 100 comes before the body is sent
    int status;
    std::string reply = "got:hello";
  } cases[] = {
      {"length", "POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello",
       true, 200},
      {"chunked, in a list", "POST /read HTTP/1.1\r\nHost: t\r\nExpect: x-other, 100-Continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", true, 200},
      {"answered without reading", "POST /refuse HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "", false, 401},
      // No 100 in HTTP/1.0, and none for an expectation not known: the body comes at once.
      {"HTTP/1.0", "POST /read HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", false, 200},
      {"other expectation", "POST /read HTTP/1.1\r\nHost: t\r\nExpect: x-other\r\nContent-Length: 5\r\n\r\n",
       "hello", false, 200},
      // A client that sends part of its body without waiting, to a handler that answers
      // before it reads: no 100 goes out, and the connection ends with the answer.
      {"head sent before the body was read", "POST /stream HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
       "Content-Length: 10\r\n\r\n", "hello", false, 200, "got:hel"},
  };
  for (const auto& tc : cases) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    if (tc.continued) {
      auto cont = c.readResponse(/*noBody=*/true);
      ASSERT_TRUE(cont) << tc.name << ": no 100 while the client waits";
      EXPECT_EQ(cont->head, "HTTP/1.1 100 Continue\r\n") << tc.name;
    }
    ASSERT_TRUE(c.send(tc.body)) << tc.name;
    auto r = c.readResponse();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.reply) << tc.name;
    }
    if (tc.name == "head sent before the body was read") {
      EXPECT_TRUE(c.atEof()) << tc.name << ": the connection waits for a body it never asked for";
    }
    if (tc.status == 401) {
      // The body never came: the connection cannot serve another request.
      EXPECT_EQ(r->headers["connection"], "close") << tc.name;
      EXPECT_TRUE(c.atEof()) << tc.name;
    }
    if (tc.name == "length") {
      ASSERT_TRUE(c.send(get("/read")));
      auto next = c.readResponse();
      ASSERT_TRUE(next) << "the connection did not go on after the continued request";
      EXPECT_EQ(next->body, "got:");
    }
  }
}

// curl waits for the 100 before it sends the body (here for up to a minute): the answer
// comes only after the 100 did.
TEST(HttpServer, CurlGetsItsContinueAndTheAnswer) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1 << 20);
    w.write(body ? "got:" + *body : "error");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::string cmd = "curl -sS -v --max-time 120 --expect100-timeout 60 -H 'Expect: 100-continue' --data-binary hello "
                    "http://127.0.0.1:" + std::to_string(srv.port()) + "/read 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  size_t cont = out.find("< HTTP/1.1 100 Continue");
  size_t answer = out.find("< HTTP/1.1 200 OK");
  ASSERT_NE(cont, std::string::npos) << out;
  EXPECT_LT(cont, answer) << out;
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
}

TEST(HttpServer, OversizedHeaderGets431) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  TestServer srv([](ResponseWriter& w, Request&) { w.write("ok"); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/", "X-Small: " + std::string(200, 'a') + "\r\n")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/", "X-Big: " + std::string(4000, 'a') + "\r\n")));
  bool closed = false;
  std::string got = c.readAll(&closed);
  EXPECT_TRUE(startsWith(got, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
}

TEST(HttpServer, HalfSentHeaderIsDroppedAfterHeaderTimeout) {
  ServerOptions opts;
  opts.headerTimeout = 200ms;
  TestServer srv([](ResponseWriter& w, Request&) { w.write("ok"); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Gives the server far longer than its limit before the client gives up itself, so a
  // loaded machine that runs the server's task late does not pass for a kept connection.
  auto patient = [](RawConn& c) {
    timeval tv{60, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  // The server may time out before it has read what was sent (its task ran late); closing
  // with unread input then ends in a reset instead of an orderly close. Both mean it gave
  // the connection up; a time-out of the client's own read means it did not.
  auto droppedBy = [](RawConn& c, std::string* got) {
    bool closed = false;
    *got = c.readAll(&closed);
    return closed || errno == ECONNRESET;
  };
  RawConn c(srv.port());
  patient(c);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n"));  // never finished
  std::string got;
  EXPECT_TRUE(droppedBy(c, &got)) << "connection still open; errno " << errno;
  EXPECT_FALSE(startsWith(got, "HTTP/1.1 200")) << got;

  // A slow trickle of header bytes does not extend the time either: the drop comes while
  // bytes still arrive (the trickle would go on for half a minute).
  RawConn slow(srv.port());
  patient(slow);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  std::atomic<bool> stop{false}, trickleEnded{false};
  std::thread trickle([&] {
    int i = 0;
    for (; i < 600 && !stop.load() && slow.send("X"); ++i) std::this_thread::sleep_for(50ms);
    trickleEnded = i == 600;
  });
  bool slowDropped = droppedBy(slow, &got);
  int readErrno = errno;
  stop = true;
  trickle.join();
  EXPECT_TRUE(slowDropped) << "connection still open; errno " << readErrno;
  EXPECT_FALSE(trickleEnded.load()) << "the trickle kept the connection open";
  EXPECT_FALSE(startsWith(got, "HTTP/1.1 200")) << got;
}

TEST(HttpServer, StalledBodyReadFails) {
  ServerOptions opts;
  opts.bodyStallTimeout = 200ms;
  auto result = std::make_shared<std::promise<std::string>>();
  TestServer srv([result](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1000);
    result->set_value(body ? "read " + *body : "error " + body.error().kind());
    writeText(w, 400, "incomplete body");
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));  // 90 bytes short
  auto got = result->get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "body read still waiting";
  std::string outcome = got.get();
  EXPECT_TRUE(startsWith(outcome, "error ")) << outcome;
  EXPECT_NE(outcome, "error too_large");
}

TEST(HttpServer, ClientThatStopsReadingEndsTheHandler) {
  ServerOptions opts;
  opts.writeStallTimeout = 200ms;
  auto finished = std::make_shared<OneShotEvent>();
  TestServer srv([finished](ResponseWriter& w, Request&) {
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {  // 64 MiB, far more than the socket buffers hold
      w.write(piece);
      w.flush();
    }
    finished->fire();
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_TRUE(finished->waitFor(8s)) << "the handler is stuck writing to a client that does not read";
}

TEST(HttpServer, HandlerExceptionGives500AndServerGoesOn) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.write("fine");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/boom")));
    bool closed = false;
    std::string got = c.readAll(&closed);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 500 Internal Server Error\r\n")) << got;
    EXPECT_TRUE(closed);
  }
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/ok")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpServer, RequestContextEndsWhenHandlerReturns) {
  ContextPtr kept;
  std::mutex mu;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    std::lock_guard l(mu);
    kept = r.ctx;
    w.write(r.ctx->done() ? "done" : "live");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "live");
  std::lock_guard l(mu);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->done());
}

// ---- streaming ----------------------------------------------------------------

TEST(HttpServer, FlushStreamsChunksBeforeHandlerEnds) {
  auto release = std::make_shared<OneShotEvent>();
  TestServer srv([release](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("first ");
    w.flush();
    release->waitFor(10s);  // the client must see the first piece while this waits
    w.write("second ");
    w.flush();
    w.write("third");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/") + get("/again")));
  bool early = c.waitFor("first ");
  release->fire();
  EXPECT_TRUE(early) << "the flushed piece did not arrive while the handler was running";
  for (int i = 0; i < 2; ++i) {  // the connection stays usable after a chunked reply
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->headers.count("content-length"), 0u);
    EXPECT_EQ(r->headers["content-type"], "text/event-stream");
    EXPECT_EQ(r->body, "first second third");
  }
}

TEST(HttpServer, FlushWithContentLengthIsNotChunked) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "10");
    w.write("01234");
    w.flush();
    w.write("56789");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/") + get("/")));
  for (int i = 0; i < 2; ++i) {
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->body, "0123456789");
  }
}

// ---- listening and closing ------------------------------------------------------

TEST(HttpServer, ListensOnIpv6Loopback) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.remoteAddr); }, {}, "::1");
  if (!srv.ok()) GTEST_SKIP() << "no IPv6 loopback: " << srv.error();
  EXPECT_EQ(srv.server().address(), "[::1]:" + std::to_string(srv.port()));
  RawConn c(srv.port(), /*v6=*/true);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(startsWith(r->body, "[::1]:")) << r->body;
}

TEST(HttpServer, ListenErrors) {
  auto first = HttpServer::listen("127.0.0.1", "0");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::string port = std::to_string((*first)->port());
  EXPECT_GT((*first)->port(), 0);
  EXPECT_EQ((*first)->address(), "127.0.0.1:" + port);

  auto second = HttpServer::listen("127.0.0.1", port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().sysErrno(), EADDRINUSE);
  EXPECT_TRUE(startsWith(second.error().text(), "listen tcp 127.0.0.1:" + port + ": ")) << second.error().text();

  for (const char* badPort : {"70000", "-1", "x1"}) {
    EXPECT_FALSE(HttpServer::listen("127.0.0.1", badPort).has_value()) << badPort;
  }
  EXPECT_FALSE(HttpServer::listen("localhost", "0").has_value());  // literal addresses only
  (*first)->close();
}

TEST(HttpServer, CloseWithIdleKeepAliveClientReturns) {
  TestServer srv([](ResponseWriter& w, Request&) { w.write("ok"); });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn idle(srv.port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readResponse());
  RawConn silent(srv.port());  // connected, never sent anything
  ASSERT_TRUE(silent.connected());

  auto closing = std::async(std::launch::async, [&] { srv.stop(); });
  ASSERT_EQ(closing.wait_for(8s), std::future_status::ready) << "close() waits for idle connections";
  EXPECT_TRUE(srv.served().has_value());
  EXPECT_TRUE(idle.atEof());
  EXPECT_TRUE(silent.ended());
}

TEST(HttpServer, CloseEndsContextsOfRunningHandlers) {
  auto entered = std::make_shared<OneShotEvent>();
  auto sawDone = std::make_shared<std::atomic<bool>>(false);
  TestServer srv([entered, sawDone](ResponseWriter& w, Request& r) {
    entered->fire();
    *sawDone = r.ctx->waitFor(5s);  // a long poll that should end when the server shuts down
    w.write("late");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/poll")));
  ASSERT_TRUE(entered->waitFor(5s));
  srv.stop();
  EXPECT_TRUE(*sawDone) << "the request context was still live after close()";
}

// A client that goes away stops the work done for it; a pipelined request does not.
TEST(HttpServer, ClientHangUpCancelsTheRunningRequestsContext) {
  // One pair of events per hang-up: [0] a closed socket, [1] a reset one.
  auto entered = std::make_shared<std::array<OneShotEvent, 2>>();
  auto canceled = std::make_shared<std::array<OneShotEvent, 2>>();
  TestServer srv([entered, canceled](ResponseWriter& w, Request& r) {
    if (r.path == "/next") return w.write("next");
    if (r.path == "/pipelined") {
      // The next request is already waiting on the socket; give a wrong watcher time to act.
      w.write(r.ctx->waitFor(300ms) ? "canceled" : "live");
      return;
    }
    size_t i = r.path == "/reset" ? 1 : 0;
    (*entered)[i].fire();
    if (r.ctx->waitFor(10s)) (*canceled)[i].fire();
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/pipelined") + get("/next")));
    auto first = c.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "live");
    auto second = c.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "next");
  }
  for (size_t i : {0, 1}) {
    auto c = std::make_unique<RawConn>(srv.port());
    ASSERT_TRUE(c->send(get(i == 1 ? "/reset" : "/close")));
    ASSERT_TRUE((*entered)[i].waitFor(5s));
    if (i == 1) {
      linger hard{1, 0};
      ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    c.reset();
    EXPECT_TRUE((*canceled)[i].waitFor(5s)) << (i == 1 ? "reset" : "close") << " left the request running";
  }
}

TEST(HttpServer, ServesManyConcurrentClients) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(5ms);
    w.write(r.path);
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      RawConn c(srv.port());
      for (int k = 0; k < 5; ++k) {
        std::string path = "/c" + std::to_string(i) + "/" + std::to_string(k);
        if (!c.send(get(path))) return;
        auto r = c.readResponse();
        if (r && r->body == path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 16 * 5);
}

// ---- exhaustion by other local processes -----------------------------------------

TEST(HttpServer, ConnectionCapClosesOldestConnectionThatServesNoPriorityRequest) {
  ServerOptions opts;
  opts.maxConnections = 3;
  auto healthEntered = std::make_shared<OneShotEvent>();
  auto release = std::make_shared<OneShotEvent>();
  TestServer srv([=](ResponseWriter& w, Request& r) {
    if (r.path == "/health") {
      healthEntered->fire();
      release->waitFor(10s);
    }
    w.write(r.path);
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn busy(srv.port());  // oldest, but serving a priority request
  ASSERT_TRUE(busy.send(get("/health")));
  ASSERT_TRUE(healthEntered->waitFor(5s));
  RawConn stalled1(srv.port());
  RawConn stalled2(srv.port());
  ASSERT_TRUE(stalled1.send("GET / HTTP/1.1\r\nHost: t\r\n"));  // headers never finished
  ASSERT_TRUE(stalled2.send("GET / HTTP/1.1\r\nHost: t\r\n"));

  // At the cap, each newcomer is served and the longest-open idle connection is closed.
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.send(get("/fresh")));
  auto r = fresh.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fresh");
  EXPECT_TRUE(stalled1.ended());
  RawConn fresh2(srv.port());
  ASSERT_TRUE(fresh2.send(get("/fresh2")));
  r = fresh2.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(stalled2.ended());

  release->fire();
  r = busy.readResponse();
  ASSERT_TRUE(r) << "the priority request lost its connection";
  EXPECT_EQ(r->body, "/health");
}

TEST(HttpServer, CapClosesConnectionsThatNeverEarnedPriorityFirst) {
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.drainTimeout = 1h;  // an unread body holds its connection until closed for room
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // The oldest connection earned priority with a health check and is idle now.
  RawConn desktop(srv.port());
  ASSERT_TRUE(desktop.send(get("/health")));
  ASSERT_TRUE(desktop.readResponse());
  // Naming the path earns nothing: these health requests come with a body to wait for.
  RawConn flood1(srv.port());
  ASSERT_TRUE(flood1.send("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nx"));
  RawConn flood2(srv.port());
  ASSERT_TRUE(flood2.send("GET /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nx"));

  // The newcomers stay open: each keeps the server at its cap.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (RawConn* victim : {&flood1, &flood2}) {
    RawConn& fresh = *newcomers.emplace_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(fresh.send(get("/fresh")));
    auto r = fresh.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fresh");
    EXPECT_TRUE(victim->ended());
  }
  ASSERT_TRUE(desktop.send(get("/health")));
  auto r = desktop.readResponse();
  ASSERT_TRUE(r) << "the connection that earned priority was closed before the others";
  EXPECT_EQ(r->body, "/health");
}

std::string upgradeRequest(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A masked ping; the server answers it with an empty pong while the WebSocket lives.
bool pingAnswered(RawConn& c) {
  return c.send(std::string("\x89\x80\x00\x00\x00\x00", 6)) && c.waitFor(std::string("\x8a\x00", 2));
}

// The server ended the connection (what was read before, pongs included, is dropped).
bool closedByServer(RawConn& c) {
  bool closed = false;
  c.readAll(&closed);
  return closed;
}

TEST(HttpServer, WebSocketsCountAgainstACapOfTheirOwn) {
  ServerOptions opts;
  opts.maxConnections = 1;
  opts.maxWebSockets = 2;
  opts.priorityRequest = [](const Request& r) { return r.path == "/desktop"; };
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/plain") return w.write("plain");
    auto ws = acceptWebSocket(w, r, {});
    if (!ws) return;
    while ((*ws)->read()) {
    }
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto open = [&](RawConn& c, std::string_view path) {
    if (!c.send(upgradeRequest(path))) return 0;
    auto r = c.readResponse(true);
    return r ? r->status : 0;
  };
  // One at a time: a plain connection waiting for its request holds the one plain slot.
  RawConn peer1(srv.port());
  ASSERT_EQ(open(peer1, "/studio"), 101);
  RawConn peer2(srv.port());
  ASSERT_EQ(open(peer2, "/studio"), 101);
  // Plain requests still have their slot, and take none from the WebSockets.
  RawConn plain(srv.port());
  ASSERT_TRUE(plain.send(get("/plain")));
  auto r = plain.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "plain");
  EXPECT_TRUE(pingAnswered(peer1));

  RawConn refused(srv.port());
  EXPECT_EQ(open(refused, "/studio"), 503);
  // A priority upgrade takes the slot of the longest-open WebSocket that is not one.
  RawConn desktop(srv.port());
  ASSERT_EQ(open(desktop, "/desktop"), 101);
  EXPECT_TRUE(closedByServer(peer1));
  EXPECT_TRUE(pingAnswered(peer2));
  EXPECT_TRUE(pingAnswered(desktop));
  RawConn second(srv.port());
  EXPECT_EQ(open(second, "/desktop"), 101) << "peer2 gives way too";
  EXPECT_TRUE(closedByServer(peer2));
  RawConn third(srv.port());
  EXPECT_EQ(open(third, "/desktop"), 503) << "a priority WebSocket is never closed for room";
  EXPECT_TRUE(pingAnswered(desktop));
}

// One field of the header or of a chunked body's trailer past what the parser can store
// used to end the whole process from inside the read; a head of a great many tiny fields
// held its reader for a fraction of a second.
TEST(HttpServer, OverlongFieldsEndOnlyTheirOwnConnection) {
  const std::string big(70000, 'a');
  const std::string underCap(60000, 'a');
  const std::string chunked = "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
  auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "a:\r\n";
    return out;
  };
  const size_t cap = ServerOptions{}.maxFields;
  struct Case {
    std::string name;
    std::string request;
    int status;
    size_t maxFieldBytes = ServerOptions{}.maxFieldBytes;
  };
  std::vector<Case> cases = {
      {"header value", "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + big + "\r\n\r\n", 431},
      {"header name", "GET / HTTP/1.1\r\nHost: t\r\n" + big + ": 1\r\n\r\n", 431},
      {"trailer value, body read", chunked + "X-T: " + big + "\r\n\r\n", 431},
      {"trailer name, body read", chunked + big + ": 1\r\n\r\n", 431},
      {"trailer value, handler flushes its answer", "POST /read-flushed HTTP/1.1\r\nHost: t\r\n"
       "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n", 431},
      {"trailer value, body left unread", "POST /unread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n", 431},
      {"header under the cap", "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + underCap + "\r\nConnection: close\r\n\r\n", 200},
      {"header fields past the count", "GET / HTTP/1.1\r\nHost: t\r\n" + fields(200000) + "\r\n", 431},
      {"header fields at the count", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + fields(cap - 2) + "\r\n", 200},
      {"trailer fields past the count, body read", chunked + fields(cap + 1) + "\r\n", 431},
      {"trailer fields at the count, body read", "POST /read HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + fields(cap) + "\r\n", 200},
      // A cap set past the parser's own bound: its exception is caught around the read.
      {"header value past a loose cap", "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + big + "\r\n\r\n", 400, 1 << 20},
  };
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.maxFieldBytes = c.maxFieldBytes;
    TestServer srv([](ResponseWriter& w, Request& r) {
      if (r.path != "/read" && r.path != "/read-flushed") return w.write("ok");
      auto body = r.readBody(1 << 20);
      if (!body && r.path == "/read-flushed") {
        // A reply that sends its head at once, as the storage routes' do.
        w.header().set("Content-Length", "4");
        w.writeHeader(400);
        w.flush();
        return w.write("bad\n");
      }
      // As the routes do: any failed read is a bad request to the handler; the server
      // itself answers a trailer past the limits with 431.
      if (!body) return writeText(w, 400, body.error().text());
      w.write("read");
    }, opts);
    ASSERT_TRUE(srv.ok()) << srv.error();
    RawConn bystander(srv.port());
    ASSERT_TRUE(bystander.send(get("/before")));
    ASSERT_TRUE(bystander.readResponse()) << c.name;

    RawConn hostile(srv.port());
    ASSERT_TRUE(hostile.send(c.request)) << c.name;
    auto r = hostile.readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(hostile.ended()) << c.name;

    ASSERT_TRUE(bystander.send(get("/after")));
    EXPECT_TRUE(bystander.readResponse()) << c.name << ": the other connection was lost";
    RawConn fresh(srv.port());
    ASSERT_TRUE(fresh.send(get("/fresh")));
    EXPECT_TRUE(fresh.readResponse()) << c.name;
  }
}

TEST(HttpServer, ReplyThatClosesTheConnectionSkipsTheDrain) {
  ServerOptions opts;
  opts.drainTimeout = 1h;
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().set("Connection", "close");
    writeText(w, 413, "too large");
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  // The rest of the announced body never comes: a drain would hold the answer back.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 300000000\r\n\r\nsome"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(c.ended());
}

// A peer that sends its whole body and only then reads (as an upload client does) must
// get a refusal sent before the body was read: a connection closed with the body still
// coming is reset, and the peer's sending fails before it reads the answer.
TEST(HttpServer, AnEarlyRefusalReachesAPeerThatReadsOnlyAfterSending) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().set("Connection", "close");
    writeText(w, 413, "too large");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  std::string body(4 << 20, 'x');
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The server answers meanwhile; the body still goes out whole.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(c.send(body)) << "sending the body failed: " << std::strerror(errno);
  auto r = c.readResponse();
  ASSERT_TRUE(r) << "the answer was lost";
  EXPECT_EQ(r->status, 413);
}

TEST(HttpServer, ConnectionWhoseTaskCannotStartIsClosedAndServerGoesOn) {
  std::atomic<int> refusals{2};
  setTaskStarterForTesting([&](std::move_only_function<void()> task) {
    if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  });
  {
    TestServer srv([](ResponseWriter& w, Request&) { w.write("ok"); });
    ASSERT_TRUE(srv.ok()) << srv.error();
    for (int i = 0; i < 2; ++i) {
      RawConn refused(srv.port());
      EXPECT_TRUE(refused.ended());
    }
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  setTaskStarterForTesting(nullptr);
}

// Accept fails for reasons of one connection (reset, refused by a firewall, network errors
// of the new socket) and for passing shortages (descriptors, buffers, memory): the listener
// goes on, and each kind is logged once however often it comes. Only a failure of the
// listening socket itself ends serve().
TEST(HttpServer, AcceptErrorsOfOneConnectionOrOfPassingShortagesKeepTheListener) {
  const std::vector<int> passing = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, ECONNRESET, EINTR, EPERM, EPROTO,
                                    ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
  char tmpl[] = "/tmp/accept_log_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string logPath = std::string(tmpl) + "/stderr";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  log::setStderrForTesting(logFd);

  std::mutex mu;
  std::deque<int> failures;  // guarded by mu
  for (int err : passing)
    for (int i = 0; i < 3; ++i) failures.push_back(err);
  setAcceptErrorForTesting([&] {
    std::lock_guard lock(mu);
    if (failures.empty()) return 0;
    int err = failures.front();
    failures.pop_front();
    return err;
  });
  std::string address;
  {
    TestServer srv([](ResponseWriter& w, Request&) { w.write("ok"); });
    ASSERT_TRUE(srv.ok()) << srv.error();
    address = srv.server().address();
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    std::lock_guard lock(mu);
    EXPECT_TRUE(failures.empty());
  }

  // The listening socket itself failing ends serve() with the error.
  {
    std::lock_guard lock(mu);
    failures = {EINVAL};
  }
  {
    auto srv = HttpServer::listen("127.0.0.1", "0");
    ASSERT_TRUE(srv) << srv.error().text();
    auto served = (*srv)->serve([](ResponseWriter& w, Request&) { w.write("ok"); });
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), "accept tcp " + (*srv)->address() + ": " + std::strerror(EINVAL));
  }
  setAcceptErrorForTesting(nullptr);
  log::setStderrForTesting(-1);
  ::close(logFd);

  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(tmpl);
  for (int err : passing) {
    const std::string line = fmt::format("http: accept on {} failed: {}; still accepting", address, std::strerror(err));
    size_t count = 0;
    for (size_t at = text.str().find(line); at != std::string::npos; at = text.str().find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << line << "\n" << text.str();
  }
}

TEST(HttpServer, EndlessChunkExtensionOrTrailerIsCutAtTheHeaderLimit) {
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1 << 30);
    writeText(w, body ? 200 : 400, body ? "read" : "failed");
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  for (std::string start : {"1;ext=", "1\r\nx\r\n0\r\nX-Trailer: "}) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + start));
    std::thread flood([fd = c.fd()] {
      std::string piece(64 * 1024, 'a');
      for (int i = 0; i < 256; ++i) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    auto r = c.readResponse();
    flood.join();
    ASSERT_TRUE(r) << "no answer while the flood went on: " << start;
    // The server's own refusal, whatever the handler answered to its failed read.
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->headers["connection"], "close");
  }
}

TEST(HttpServer, SlowUnreadBodyIsNotDrainedForLong) {
  ServerOptions opts;
  opts.drainTimeout = 200ms;
  TestServer srv([](ResponseWriter& w, Request&) { w.write("answered"); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nx"));
  std::atomic<bool> stop{false};
  // One byte at a time never stalls long enough for the body's stall time-out.
  std::thread trickle([&] {
    for (int i = 0; i < 999 && !stop && c.send("x"); ++i) std::this_thread::sleep_for(20ms);
  });
  auto r = c.readResponse();  // the trickle would last 20 s; reads give up after 5
  stop = true;
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "answered");
  EXPECT_EQ(r->headers["connection"], "close");
}

TEST(HttpServer, BodyThatDiffersFromItsAnnouncedLength) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/next") return w.write("next");
    w.header().set("Content-Length", r.path == "/long" ? "2" : "10");
    if (r.path == "/short-streamed") w.flush();
    w.write("abcd");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  // A short body ends the connection: the client would take the next answer for the rest.
  for (std::string path : {"/short", "/short-streamed"}) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get(path) + get("/next")));
    bool closed = false;
    std::string got = c.readAll(&closed);
    EXPECT_TRUE(closed) << path;
    EXPECT_TRUE(endsWith(got, "\r\n\r\nabcd")) << path << ": " << got;
  }
  // A long one is cut at the announced length and the connection stays in step.
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/long") + get("/next")));
  auto first = c.readResponse();
  auto second = c.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ab");
  EXPECT_EQ(second->body, "next");
}

// ---- connections between requests: the event loop -------------------------------------

// The loop answers requests for paths under "/fast" itself. A connection's first request
// is read by a task, and one that could be answered in place sends the connection to a
// loop: each test warms its connections up with one.
ServerOptions fastInPlace() {
  ServerOptions o;
  o.answerInPlace = [](const Request& r) { return startsWith(r.path, "/fast"); };
  return o;
}

bool warm(RawConn& c) {
  if (!c.send(get("/fast-warm"))) return false;
  auto r = c.readResponse();
  return r && r->status == 200;
}

thread_local bool onConnectionTask = false;

TEST(HttpServerLoop, InPlaceAndTaskRequestsInterleaveOnOneConnection) {
  setTaskStarterForTesting([](std::move_only_function<void()> task) {
    std::thread([task = std::move(task)]() mutable {
      onConnectionTask = true;
      task();
    }).detach();
  });
  // Where each request must run: a request that needs a task keeps its connection there
  // until one that could be answered in place has been served.
  const std::map<std::string, bool> onTask = {
      {"/fast-warm", true}, {"/fast1", false}, {"/fast2", false}, {"/other", true},  {"/fast3", true},
      {"/fast4", false},    {"/slow", true},   {"/fast-a", true}, {"/fast-a2", false}, {"/slow2", true},
  };
  std::atomic<int> misplaced{0};
  auto release = std::make_shared<OneShotEvent>();
  {
    TestServer srv([&misplaced, &onTask, release](ResponseWriter& w, Request& r) {
      auto it = onTask.find(r.path);
      if (it == onTask.end() || it->second != onConnectionTask) ++misplaced;
      if (r.path == "/slow") release->waitFor(10s);
      w.write(r.path);
    }, fastInPlace());
    ASSERT_TRUE(srv.ok()) << srv.error();
    RawConn a(srv.port()), b(srv.port());
    ASSERT_TRUE(warm(a) && warm(b));
    ASSERT_TRUE(a.send(get("/slow")));
    // a's request waits in its handler; b's are answered meanwhile, and a's after it.
    for (std::string path : {"/fast1", "/fast2", "/other", "/fast3", "/fast4"}) {
      ASSERT_TRUE(b.send(get(path)));
      auto r = b.readResponse();
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->body, path);
    }
    release->fire();
    auto slow = a.readResponse();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "/slow");
    for (std::string path : {"/fast-a", "/fast-a2", "/slow2"}) {
      ASSERT_TRUE(a.send(get(path)));
      auto r = a.readResponse();
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->body, path);
    }
  }
  setTaskStarterForTesting(nullptr);
  EXPECT_EQ(misplaced.load(), 0);
}

TEST(HttpServerLoop, PipelinedMixIsAnsweredInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.readBody(1 << 20);
    w.write(r.method + " " + r.path + " " + (body ? *body : "?"));
  }, fastInPlace());
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(warm(c));
  // Requests with a body go to a task even on an in-place path; the unread rest of the
  // pipeline travels with the connection both ways.
  ASSERT_TRUE(c.send(get("/fast1") + "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                     "POST /fast-body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n" +
                     "HEAD /fast2 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/fast3") + get("/slow2") +
                     get("/fast4", "Connection: close\r\n")));
  struct Want {
    std::string body;
    bool head = false;
  } wants[] = {{"GET /fast1 "},     {"POST /slow abc"},  {"POST /fast-body xy"}, {"HEAD /fast2 ", true},
               {"GET /fast3 "},     {"GET /slow2 "},     {"GET /fast4 "}};
  for (const auto& want : wants) {
    auto r = c.readResponse(want.head);
    ASSERT_TRUE(r) << want.body;
    EXPECT_EQ(r->status, 200) << want.body;
    if (want.head) {
      EXPECT_EQ(r->headers["content-length"], std::to_string(want.body.size()));
    } else {
      EXPECT_EQ(r->body, want.body);
    }
  }
  EXPECT_TRUE(c.atEof()) << "the last request asked for the close";
}

TEST(HttpServerLoop, ParkedConnectionsAreClosedForRoomNeverEarnedFirst) {
  ServerOptions opts = fastInPlace();
  opts.maxConnections = 3;
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // The oldest connection earned priority with a health check; all three wait on the loop.
  RawConn earned(srv.port());
  ASSERT_TRUE(earned.send(get("/health") + get("/fast")));
  ASSERT_TRUE(earned.readResponse() && earned.readResponse());
  RawConn plain1(srv.port()), plain2(srv.port());
  ASSERT_TRUE(warm(plain1) && warm(plain2));
  ASSERT_TRUE(plain2.send(get("/fast")));
  ASSERT_TRUE(plain2.readResponse());

  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (RawConn* victim : {&plain1, &plain2}) {
    RawConn& fresh = *newcomers.emplace_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(fresh.send(get("/fresh")));
    auto r = fresh.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fresh");
    EXPECT_TRUE(victim->ended());
  }
  ASSERT_TRUE(earned.send(get("/fast")));
  auto r = earned.readResponse();
  ASSERT_TRUE(r) << "the connection that earned priority was closed before the others";
  EXPECT_EQ(r->body, "/fast");
}

TEST(HttpServerLoop, ParkedConnectionWithoutACompleteHeadIsDroppedAtTheHeaderTimeout) {
  ServerOptions opts = fastInPlace();
  // Long enough that a loaded machine pausing this test between reading an answer and sending
  // the next head does not look like an idle connection; the drop itself is what is checked.
  opts.headerTimeout = 1500ms;
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Nothing more at all (the keep-alive idle time), or half a head.
  for (std::string partial : {"", "GET /fast HTTP/1.1\r\nHost: t\r\n"}) {
    RawConn c(srv.port());
    timeval patient{60, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    ASSERT_TRUE(warm(c));
    ASSERT_TRUE(c.send(get("/fast")));  // answered on the loop, which then waits for the next head
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    ASSERT_TRUE(c.send(partial));
    bool closed = false;
    std::string got = c.readAll(&closed);
    EXPECT_TRUE(closed || errno == ECONNRESET) << "connection still open: " << partial;
    EXPECT_EQ(got, "") << partial;
  }
}

TEST(HttpServerLoop, CloseEndsParkedConnections) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); }, fastInPlace());
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn answered(srv.port()), halfHead(srv.port());
  ASSERT_TRUE(warm(answered) && warm(halfHead));
  ASSERT_TRUE(answered.send(get("/fast")));
  ASSERT_TRUE(answered.readResponse());
  ASSERT_TRUE(halfHead.send("GET /fast HTTP/1.1\r\nHost: t\r\n"));

  auto closing = std::async(std::launch::async, [&] { srv.stop(); });
  ASSERT_EQ(closing.wait_for(8s), std::future_status::ready) << "close() waits for parked connections";
  EXPECT_TRUE(answered.atEof());
  EXPECT_TRUE(halfHead.ended());
}

TEST(HttpServerLoop, HostileHeadsOnAParkedConnectionEndOnlyIt) {
  ServerOptions opts = fastInPlace();
  opts.maxHeaderBytes = 4096;
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn bystander(srv.port());
  ASSERT_TRUE(warm(bystander));
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"no Host", "GET /fast HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 "},
      {"head too large", get("/fast", "X-Big: " + std::string(8000, 'a') + "\r\n"), "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(warm(conn));
    ASSERT_TRUE(conn.send(c.request));
    // Closed with the rest of a large head unread, the connection ends in a reset.
    bool closed = false;
    std::string got = conn.readAll(&closed);
    EXPECT_TRUE(startsWith(got, c.answer)) << c.name << " -> " << got;
    EXPECT_TRUE(closed || errno == ECONNRESET) << c.name;
    ASSERT_TRUE(bystander.send(get("/fast")));
    EXPECT_TRUE(bystander.readResponse()) << c.name << ": the other connection was lost";
  }
}

// A long head is read on by a task, not by the loop the connection waits on: the request's
// handler then runs on that task too, so one that waits (as no handler answered in place
// may) holds up no other connection, and heads of too many fields get their 431 there.
TEST(HttpServerLoop, LongHeadsAreReadByATaskAndHoldUpNoOne) {
  constexpr int kHeld = 4;  // at least one on every loop
  auto allHeld = std::make_shared<OneShotEvent>();
  auto release = std::make_shared<OneShotEvent>();
  auto held = std::make_shared<std::atomic<int>>(0);
  TestServer srv([=](ResponseWriter& w, Request& r) {
    if (r.path == "/fast-held") {
      if (++*held == kHeld) allHeld->fire();
      release->waitFor(60s);
    }
    w.write(r.path);
  }, fastInPlace());
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::string padding;
  for (int i = 0; i < 100; ++i) padding += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::string manyFields;
  for (int i = 0; i < 200000; ++i) manyFields += "a:\r\n";
  std::vector<std::unique_ptr<RawConn>> heldConns, manyConns;
  for (auto* group : {&heldConns, &manyConns}) {
    for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(warm(*group->emplace_back(std::make_unique<RawConn>(srv.port()))));
  }
  RawConn bystander(srv.port());
  ASSERT_TRUE(warm(bystander));

  for (auto& c : heldConns) ASSERT_TRUE(c->send(get("/fast-held", padding)));
  bool allWaiting = allHeld->waitFor(60s);
  std::optional<RawConn::Response> answered;
  if (allWaiting) {
    // Every held handler waits now; a loop running one would answer nothing else.
    ASSERT_TRUE(bystander.send(get("/fast")));
    answered = bystander.readResponse();
  }
  release->fire();
  ASSERT_TRUE(allWaiting) << "a held request kept another one from its handler";
  ASSERT_TRUE(answered) << "the bystander was not answered while the held requests waited";
  EXPECT_EQ(answered->body, "/fast");
  for (auto& c : heldConns) {
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fast-held");
  }

  for (auto& c : manyConns) ASSERT_TRUE(c->send(get("/fast", manyFields)));
  ASSERT_TRUE(bystander.send(get("/fast-after")));
  auto after = bystander.readResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/fast-after");
  for (auto& c : manyConns) {
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c->ended());
  }
}

// An in-place reply the socket cannot take at once is finished by a task; the loop goes on
// serving the others meanwhile.
TEST(HttpServerLoop, ALargeInPlaceReplyToAPeerThatDoesNotReadHoldsNoOneUp) {
  const std::string big(32 << 20, 'x');
  TestServer srv([&big](ResponseWriter& w, Request& r) { w.write(r.path == "/fast-big" ? big : r.path); },
                 fastInPlace());
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn notReading(srv.port()), other(srv.port());
  ASSERT_TRUE(warm(notReading) && warm(other));
  ASSERT_TRUE(notReading.send(get("/fast-big") + get("/fast-after")));
  for (std::string path : {"/fast1", "/fast2"}) {
    ASSERT_TRUE(other.send(get(path)));
    auto r = other.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
  }
  auto first = notReading.readResponse();
  auto second = notReading.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->body == big) << "got " << first->body.size() << " bytes";
  EXPECT_EQ(second->body, "/fast-after");
}

TEST(HttpServerLoop, UpgradesAndBodiesAreNeverAnsweredInPlace) {
  ServerOptions opts;
  opts.answerInPlace = [](const Request&) { return true; };
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/ws") {
      auto ws = acceptWebSocket(w, r, {});
      if (!ws) return;
      while ((*ws)->read()) {
      }
      return;
    }
    auto body = r.readBody(1 << 20);
    w.write(r.path + " " + (body ? *body : "?"));
  }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn ws(srv.port()), other(srv.port());
  ASSERT_TRUE(warm(ws) && warm(other));
  ASSERT_TRUE(ws.send(upgradeRequest("/ws")));
  auto up = ws.readResponse(true);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 101);
  EXPECT_TRUE(pingAnswered(ws));
  // The WebSocket holds a task, not the loop; a body is read on a task too.
  ASSERT_TRUE(other.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + get("/next")));
  auto echo = other.readResponse();
  auto next = other.readResponse();
  ASSERT_TRUE(echo && next);
  EXPECT_EQ(echo->body, "/echo hello");
  EXPECT_EQ(next->body, "/next ");
  EXPECT_TRUE(pingAnswered(ws));
}

// With no event loop (none could start) a connection keeps its task between requests.
TEST(HttpServerLoop, WithoutALoopConnectionsStayKeptAlive) {
  {
    // The process's hang-up watcher starts before thread starts are refused.
    TestServer first([](ResponseWriter& w, Request&) { w.write("ok"); });
    ASSERT_TRUE(first.ok()) << first.error();
    RawConn c(first.port());
    ASSERT_TRUE(warm(c));
  }
  // Connection tasks still start; the loops cannot.
  setTaskStarterForTesting([](std::move_only_function<void()> task) { std::thread(std::move(task)).detach(); });
  failThreadStartsForTesting(1000);
  struct Restore {
    ~Restore() {
      failThreadStartsForTesting(0);
      setTaskStarterForTesting(nullptr);
    }
  } restore;
  TestServer srv([](ResponseWriter& w, Request& r) { w.write(r.path); }, fastInPlace());
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/one") + get("/fast")));
  for (std::string path : {"/one", "/fast"}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
  }
  ASSERT_TRUE(c.send(get("/three")));
  auto r = c.readResponse();
  ASSERT_TRUE(r) << "the kept-alive connection was closed";
  EXPECT_EQ(r->body, "/three");
}

// ---- routing ----------------------------------------------------------------------

TEST(Router, MatchesCleanExactPaths) {
  Router router;
  router.handle("/health", "GET", [](ResponseWriter& w, Request& r) { w.write("health " + r.rawQuery); });
  router.handle("/a/b", "GET", [](ResponseWriter& w, Request&) { w.write("a/b"); });
  router.handle("/", "GET", [](ResponseWriter& w, Request&) { w.write("root"); });
  TestServer srv(router.handler());
  ASSERT_TRUE(srv.ok()) << srv.error();

  struct Case {
    std::string target;
    int status;
    std::string body;      // exact body, or empty for any
    std::string location;  // for redirects
  } cases[] = {
      {"/health", 200, "health ", ""},
      {"/health?x=1&y", 200, "health x=1&y", ""},
      {"/", 200, "root", ""},
      {"/a/b", 200, "a/b", ""},
      {"/a%2Fb", 200, "a/b", ""},  // matched on the decoded path
      {"/heal%74h", 200, "health ", ""},
      {"/health/", 404, "404 page not found\n", ""},
      {"/HEALTH", 404, "404 page not found\n", ""},
      {"/nope", 404, "404 page not found\n", ""},
      {"//health", 301, "", "/health"},
      {"/./health", 301, "", "/health"},
      {"/x/../health", 301, "", "/health"},
      {"/a//b?q=1", 301, "", "/a/b?q=1"},
      {"/a/b/..", 301, "", "/a"},
      {"/a/./b/", 301, "", "/a/b/"},
  };
  RawConn c(srv.port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(get(tc.target))) << tc.target;
    auto r = c.readResponse();
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    if (!tc.body.empty()) {
      EXPECT_EQ(r->body, tc.body) << tc.target;
    }
    if (!tc.location.empty()) {
      EXPECT_EQ(r->headers["location"], tc.location) << tc.target;
    }
  }
}

// Every method a route does not serve is answered 405 with the methods it does, and a
// route that serves GET answers HEAD as it answers GET, without the body.
TEST(Router, MethodsOfARouteAndHeadAsGet) {
  Router router;
  router.handle("/page", "GET", [](ResponseWriter& w, Request& r) {
    w.header().set("X-Method", r.method);
    w.write("page body");
  });
  router.handle("/post", "POST", [](ResponseWriter& w, Request&) { w.write("posted"); });
  router.handle("/both", "GET, POST", [](ResponseWriter& w, Request& r) { w.write(r.method); });
  router.handle("/stream", "GET", [](ResponseWriter& w, Request&) {
    w.write("first");
    w.flush();
    w.write("second");
  });
  router.handle("/any", kAnyMethod, [](ResponseWriter& w, Request& r) {
    w.header().set("X-Method", r.method);
    w.write("any " + r.method);
  });
  router.handle(
      "/own405", "POST, OPTIONS", [](ResponseWriter& w, Request& r) { w.write(r.method); },
      [](ResponseWriter& w, const Request&, std::string_view allow) { methodNotAllowed(w, allow, "its own text"); });
  TestServer srv(router.handler());
  ASSERT_TRUE(srv.ok()) << srv.error();
  struct Case {
    std::string method, path;
    int status;
    std::string allow;  // expected Allow of a 405
    std::string body;   // of the answer; a HEAD gets none
  } cases[] = {
      {"GET", "/page", 200, "", "page body"},
      {"HEAD", "/page", 200, "", "page body"},
      {"POST", "/page", 405, "GET, HEAD", ""},
      {"PUT", "/page", 405, "GET, HEAD", ""},
      {"OPTIONS", "/page", 405, "GET, HEAD", ""},
      {"POST", "/post", 200, "", "posted"},
      {"GET", "/post", 405, "POST", ""},
      {"HEAD", "/post", 405, "POST", ""},
      {"DELETE", "/post", 405, "POST", ""},
      {"GET", "/both", 200, "", "GET"},
      {"HEAD", "/both", 200, "", "GET"},
      {"POST", "/both", 200, "", "POST"},
      {"PATCH", "/both", 405, "GET, HEAD, POST", ""},
      {"GET", "/stream", 200, "", "firstsecond"},
      {"HEAD", "/stream", 200, "", "firstsecond"},
      // A route for any method hands every one to its handler, HEAD as GET.
      {"GET", "/any", 200, "", "any GET"},
      {"HEAD", "/any", 200, "", "any GET"},
      {"POST", "/any", 200, "", "any POST"},
      {"OPTIONS", "/any", 200, "", "any OPTIONS"},
      {"DELETE", "/any", 200, "", "any DELETE"},
      // A route's own 405 text, with the Allow the router keeps.
      {"OPTIONS", "/own405", 200, "", "OPTIONS"},
      {"GET", "/own405", 405, "POST, OPTIONS", "its own text\n"},
      {"PUT", "/own405", 405, "POST, OPTIONS", "its own text\n"},
  };
  RawConn c(srv.port());
  for (const auto& tc : cases) {
    const std::string name = tc.method + " " + tc.path;
    ASSERT_TRUE(c.send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")) << name;
    const bool head = tc.method == "HEAD";
    auto r = c.readResponse(/*noBody=*/head);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, tc.status) << name;
    if (tc.status == 405) {
      EXPECT_EQ(r->headers["allow"], tc.allow) << name;
      if (!tc.body.empty()) {
        EXPECT_EQ(r->body, tc.body) << name;
      }
      continue;
    }
    EXPECT_EQ(r->headers.count("allow"), 0u) << name;
    if (!head) {
      EXPECT_EQ(r->body, tc.body) << name;
      continue;
    }
    // The same head as the GET's: the length where it is known, and the handler saw a GET.
    if (tc.path == "/page" || tc.path == "/any") {
      EXPECT_EQ(r->headers["x-method"], "GET") << name;
      EXPECT_EQ(r->headers["content-length"], std::to_string(tc.body.size())) << name;
    }
    EXPECT_EQ(r->headers.count("transfer-encoding"), 0u) << name;
  }
  // Nothing of a HEAD's body reached the connection: the next answer reads cleanly.
  ASSERT_TRUE(c.send(get("/page")));
  auto last = c.readResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "page body");
}

// Every answer carries Date as an IMF-fixdate: the handlers' (plain, streamed, HEAD,
// HTTP/1.0) and the server's own refusals alike.
TEST(HttpServer, EveryAnswerCarriesADate) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/404") return notFound(w);
    if (r.path == "/stream") {
      w.write("a");
      w.flush();
      return;
    }
    w.write("ok");
  });
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string requests[] = {
      get("/"),
      get("/404"),
      get("/stream"),
      "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                                         // 400: no Host
      "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",  // 431
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",            // 400
  };
  for (const auto& req : requests) {
    const std::string name = req.substr(0, req.find('\r'));
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(req)) << name;
    auto r = c.readResponse(/*noBody=*/startsWith(req, "HEAD"));
    ASSERT_TRUE(r) << name;
    const std::string date = r->headers["date"];
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    std::tm tm{};
    const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_TRUE(date.size() == 29 && end != nullptr && *end == '\0') << name << " (" << r->status << "): " << r->head;
    const auto sent = std::chrono::system_clock::from_time_t(::timegm(&tm));
    const auto now = std::chrono::system_clock::now();
    // The clock's second when the answer was made: never ahead, and no stale value.
    EXPECT_LE(sent, now) << date;
    EXPECT_GE(sent, now - std::chrono::hours(1)) << date;
  }
}

// A Host value that is no URI authority is a malformed request (400) on every listener,
// before a handler or an allow-list behind it can take it for a foreign host.
TEST(HttpServer, MalformedHostIs400) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.write("host " + r.host); });
  ASSERT_TRUE(srv.ok()) << srv.error();
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", 400},
      {"GET http://a b/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET http://a/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: [::1]:8765\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: ex%41mple.test:\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: a-b_c~d!$&'()*+,;=\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 200},  // a target without an authority
  };
  for (const auto& tc : cases) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(tc.request)) << tc.request;
    auto r = c.readResponse();
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->status, tc.status) << tc.request;
  }
}


TEST(Shutdown, RunningStreamsFinishAfterTheDeadlineAndTheServerIsGone) {
  auto release = std::make_shared<OneShotEvent>();
  auto started = std::make_shared<OneShotEvent>();
  auto server = std::move(*HttpServer::listen("127.0.0.1", "0"));
  std::string url = "http://" + server->address();
  std::thread serving([s = server.get(), release, started] {
    (void)s->serve([release, started](ResponseWriter& w, Request&) {
      w.write("begin|");
      w.flush();
      started->fire();
      release->waitFor(10s);
      w.write("end");
    });
  });
  auto answer = std::async(std::launch::async, [&] { return fetch({.url = url + "/stream", .timeout = 20s}); });
  ASSERT_TRUE(started->waitFor(10s));
  // An idle connection is closed at once; the running request is left to finish.
  server->shutdown(50ms);
  serving.join();
  server.reset();
  release->fire();
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "begin|end");
}

TEST(Shutdown, AFailedWriteTellsTheHandlerAndCancelsItsContext) {
  auto done = std::make_shared<std::promise<std::pair<bool, bool>>>();
  auto server = std::move(*HttpServer::listen("127.0.0.1", "0"));
  std::thread serving([s = server.get(), done] {
    (void)s->serve([done](ResponseWriter& w, Request& r) {
      w.flush();
      std::string piece(64 * 1024, 'x');
      // The client has gone: writes fail within a few pieces.
      for (int i = 0; i < 10000 && !w.failed(); ++i) w.write(piece);
      done->set_value({w.failed(), r.ctx->done()});
    });
  });
  {
    // A client that reads the head and hangs up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[256];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
  }
  auto [failed, cancelled] = done->get_future().get();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(cancelled);
  server->close();
  serving.join();
}

}  // namespace
}  // namespace kavrino::base::net
