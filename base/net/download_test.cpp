/*
 * Runs download() against scripted servers on the loopback interface and checks what reaches the
 * sink, in what order, and which error kind a failure carries. Each server script gets the
 * connection and the request head and writes raw HTTP, so answers can be cut short, chunked or
 * left hanging. Tests of a silent or cancelled transfer run download() on a second thread, since
 * it blocks, and wait for an event before they move the clock or cancel. The stall test swaps in a
 * manual clock, so 90-second time-outs pass without being waited for.
 */
#include "base/net/download.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/net/loopback_fakes_test.h"
#include "base/sync.h"

namespace kavrino::base::net {
namespace download_test {

using namespace std::chrono_literals;
using testing_support::listenLoopback;
using testing_support::ScriptedServer;
using testing_support::send;

// The scripted server closes every connection after one answer, so it says so: without it the
// client may reuse the connection for a redirect and race the close.
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  // extra takes complete header lines, each with its own CRLF, because the blank line that ends
  // the headers follows it directly.
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(), extra,
                     body);
}

// A sink that records what reached it and in which order.
struct Recorder {
  std::vector<std::string> events;
  std::string body;
  // The callbacks hold this, so the Recorder must stay in place until download() returns.
  DownloadSink sink() {
    return {[this](const DownloadResponse& r) {
              events.push_back(fmt::format("response {} {}", r.status, r.contentLength));
              return Status{};
            },
            [this](std::string_view piece) {
              // Runs of body pieces collapse into one event, so the list does not depend on how
              // the data was split. Reading back() relies on the response event being there
              // already.
              if (events.back() != "body") events.push_back("body");
              body.append(piece);
              return Status{};
            }};
  }
};

TEST(Download, StreamsTheAnswerToTheSinkAfterItsHeadersAndSendsTheCallersHeaders) {
  // Large enough to arrive in many pieces, as libcurl hands over at most 16 KB at a time by
  // default.
  std::string payload(300000, 'p');
  ScriptedServer server([&](int fd, const std::string&) {
    send(fd, answer(206, payload, "ETag: \"v1\"\r\n"));
  });
  Recorder rec;
  DownloadRequest req;
  req.url = server.url();
  req.headers.set("Range", "bytes=10-");
  req.headers.set("User-Agent", "kavrino-ruroz");
  auto r = download(req, rec.sink());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->response.status, 206);
  EXPECT_EQ(r->response.headers.get("ETag"), "\"v1\"");
  EXPECT_EQ(r->bodyBytes, payload.size());
  EXPECT_EQ(rec.body, payload);
  // A body piece ahead of the headers, or a second response event, would change this list.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"response 206 300000", "body"}));
  std::string head = server.heads().at(0);
  EXPECT_NE(head.find("Range: bytes=10-\r\n"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: kavrino-ruroz\r\n"), std::string::npos);
  // The body must arrive as stored: a compressed answer would break resuming by offset.
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos);
}

TEST(Download, RedirectsAreFollowedOverHttpOnlyAndCanBeTurnedOff) {
  // Declared before first, whose script uses its address, so it is also destroyed after it.
  ScriptedServer second([](int fd, const std::string&) { send(fd, answer(200, "moved here")); });
  ScriptedServer first([&](int fd, const std::string& head) {
    // /loop redirects to itself until the default limit of 10 is used up; /file points at a scheme
    // that redirects may not use. Both have to end as "redirect".
    if (head.starts_with("GET /loop ")) return send(fd, answer(302, "", "Location: /loop\r\n"));
    if (head.starts_with("GET /file ")) return send(fd, answer(302, "", "Location: file:///etc/passwd\r\n"));
    send(fd, answer(302, "", "Location: " + second.url("/there") + "\r\n"));
  });

  Recorder followed;
  auto r = download({.url = first.url("/asset")}, followed.sink());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(followed.body, "moved here");
  EXPECT_EQ(followed.events.front(), "response 200 10");  // the redirect itself is not an answer
  EXPECT_EQ(r->response.url, second.url("/there"));

  Recorder kept;
  r = download({.url = first.url("/asset"), .maxRedirects = 0}, kept.sink());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->response.status, 302);
  EXPECT_EQ(r->response.headers.get("Location"), second.url("/there"));
  // Still the one request from the followed download: with redirects off, second was not contacted
  // again.
  EXPECT_EQ(second.heads().size(), 1u);

  for (const char* path : {"/loop", "/file"}) {
    Recorder rec;
    r = download({.url = first.url(path)}, rec.sink());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), "redirect") << path << ": " << r.error().text();
  }
  // The same scheme given by the caller fails as "url" before any transfer, not as "redirect".
  Recorder rec;
  r = download({.url = "file:///etc/passwd"}, rec.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "url");
}

TEST(Download, FailuresCarryTheirKind) {
  ScriptedServer server([](int fd, const std::string& head) {
    // Announces 100 bytes and sends 9 before the connection closes, so libcurl reports a partial
    // body, which becomes "reset".
    if (head.starts_with("GET /short ")) return send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    if (head.starts_with("GET /big-announced ")) return send(fd, answer(200, std::string(2000, 'b')));
    // Chunked, so that the size is only learnt by reading.
    send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Four chunks of 500 bytes, 1f4 in hex, make 2000 against a cap of 1000. No length is
    // announced, so the limit can only trip in onBody.
    for (int i = 0; i < 4; ++i) send(fd, fmt::format("{:x}\r\n{}\r\n", 500, std::string(500, 'c')));
    send(fd, "0\r\n\r\n");
  });
  struct Case {
    std::string path;
    uint64_t cap;
    std::string kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"/short", 0, "reset", ""},
           {"/big-announced", 1000, "too_large", "download is larger than 1000 bytes"},
           {"/chunked", 1000, "too_large", "download is larger than 1000 bytes"},
       }) {
    Recorder rec;
    auto r = download({.url = server.url(c.path), .maxBodyBytes = c.cap}, rec.sink());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    // Holds for every case: the piece that would cross the cap is not passed on, not even in part.
    EXPECT_LE(rec.body.size(), 1000u) << c.path;
  }

  // Nothing listens on a port that was just closed.
  int port = 0;
  ::close(listenLoopback(&port));
  Recorder rec;
  auto r = download({.url = fmt::format("http://127.0.0.1:{}/x", port)}, rec.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "connect");
  // The errno comes from the failed connect call, by way of libcurl.
  EXPECT_EQ(r.error().sysErrno(), ECONNREFUSED);
}

TEST(Download, ASinkErrorEndsTheExchangeAndIsTheCause) {
  ScriptedServer server([](int fd, const std::string&) { send(fd, answer(200, std::string(100000, 'x'))); });
  // The body callback must stay silent here, since refusing the headers ends the exchange before
  // any body is delivered.
  DownloadSink refuseHeaders{[](const DownloadResponse&) -> Status { return fail(Error("disk full", "disk")); },
                             [](std::string_view) -> Status {
                               ADD_FAILURE() << "body after a refused answer";
                               return {};
                             }};
  auto r = download({.url = server.url()}, refuseHeaders);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasKind("sink"));
  // The sink's own kind is still found beneath the added "sink", so callers can test for either.
  EXPECT_TRUE(r.error().hasKind("disk"));

  size_t seen = 0;
  // A sink without onResponse is allowed; the body then goes straight to onBody.
  DownloadSink refuseBody{nullptr, [&](std::string_view piece) -> Status {
                            seen += piece.size();
                            return fail(Error("write failed", "disk"));
                          }};
  r = download({.url = server.url()}, refuseBody);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasKind("disk"));
  // One refused piece is enough to stop; had the error been ignored, all 100000 bytes would have
  // been counted.
  EXPECT_LT(seen, 100000u);
}

// Puts a manual clock behind base::clock() for one test. TearDown takes it out again before clock_
// is destroyed, so nothing is left pointing at it.
class DownloadClock : public ::testing::Test {
 protected:
  void SetUp() override { setClockForTesting(&clock_); }
  void TearDown() override { setClockForTesting(nullptr); }
  ManualClock clock_;
};

// The time-outs run on the injected clock: the test moves it once the server is silent.
TEST_F(DownloadClock, SilenceBeforeTheHeadersOrDuringTheBodyStallsTheExchange) {
  // The first round stays silent before the headers and tests headerTimeout; the second sends
  // headers and 11 of 1000 bytes and tests stallTimeout.
  for (bool headersFirst : {false, true}) {
    ScriptedServer server([&](int fd, const std::string&) {
      if (headersFirst) send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes");
      server.waiting.fire();
      // Holds the connection open, as closing it would end the transfer with a different error.
      server.release.waitFor(30s);
    });
    OneShotEvent gotBody;
    auto pending = std::async(std::launch::async, [&] {
      DownloadSink sink{nullptr, [&](std::string_view) {
                          gotBody.fire();
                          return Status{};
                        }};
      return download({.url = server.url(), .headerTimeout = 90s, .stallTimeout = 90s}, sink);
    });
    // The stall counts from the last byte the client took in.
    ASSERT_TRUE(headersFirst ? gotBody.waitFor(10s) : server.waiting.waitFor(10s));
    // One second short of the limit, so the exchange must still be running.
    clock_.advance(89s);
    // Real time, not the manual clock: the progress callback runs about once a second, so 1.5
    // seconds leaves room for a check at 89s.
    EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout) << "stalled before its time";
    // Now 91s have passed, and the next progress call sees the limit of 90s exceeded.
    clock_.advance(2s);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "stall");
    // Both limits are 90s and share the kind "stall", so only the text shows which one fired.
    EXPECT_EQ(r.error().text(), headersFirst ? "no data for 1m30s" : "no response headers within 1m30s");
  }
}

TEST(Download, CancellingTheContextEndsABodyInProgress) {
  ScriptedServer server([&](int fd, const std::string&) {
    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    server.waiting.fire();
    server.release.waitFor(30s);
  });
  auto ctx = Context::withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&] {
    Recorder rec;
    return download({.url = server.url()}, rec.sink(), ctx);
  });
  // Cancelling waits until the server has sent its part, so the request is under way by then.
  ASSERT_TRUE(server.waiting.waitFor(10s));
  ctx->cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The aborted transfer also has a libcurl code, but download() looks at the context first and
  // returns its error.
  EXPECT_EQ(r.error().kind(), "canceled");
}

}  // namespace download_test
}  // namespace kavrino::base::net
