// The HTTP server's request reader as a fuzz target: one input is everything a client
// sends on one connection before it ends its half. Request lines, header names and values,
// chunk-size lines with extensions, trailers and pipelined requests all come from it. The
// handler reads the body of most requests, so chunked bodies and their trailers are parsed
// too, and leaves it unread on "/unread" so that the drain parses them instead. Each input
// is served twice: with the server's own limits and with tight ones that put every cap
// within reach of short inputs. Nothing may leave the reader as an exception or a
// sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_server.h"
#include "tests/fuzz/fuzz_replay.h"

namespace {

using namespace kavrino::base::net;

void handle(ResponseWriter& w, Request& r) {
  if (r.path == "/unread") return w.write("unread");
  auto body = r.readBody(64 * 1024);
  if (r.path == "/stream") w.flush();
  w.write(body ? std::to_string(body->size()) : body.error().text());
}

ServerOptions tight() {
  ServerOptions o;
  o.maxHeaderBytes = 2048;
  o.maxFieldBytes = 256;
  o.headerTimeout = std::chrono::seconds(2);
  o.bodyStallTimeout = std::chrono::seconds(2);
  o.writeStallTimeout = std::chrono::seconds(2);
  o.drainTimeout = std::chrono::milliseconds(200);
  return o;
}

const std::string kBig(70000, 'a');
// More fields than a head may have, each of the shortest form.
const std::string kManyFields = [] {
  std::string out;
  for (int i = 0; i < 300; ++i) out += "a:\r\n";
  return out;
}();

}  // namespace

// Requests that reach every cap and framing rule at once; a field past 64 KiB is what
// used to end the process.
std::vector<std::string> fuzzReplaySeeds() {
  return {
      "",
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\n" + kBig + ": 1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + kBig + "\r\n\r\n",
      "GET /" + kBig + " HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n " + kBig + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + kBig + "\r\n\r\n",
      "POST /unread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + kBig + ": 1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + kBig + "\r\nx\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
      "POST /unread HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.1\r\nHost: t\r\n" + kManyFields + "\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\nHost: t\n\n",
      std::string("GET / HTTP/1.1\r\nHost: t\r\n\x00: \xff\r\n\r\n", 33),
  };
}

std::vector<std::string> fuzzReplayFragments() {
  return {"\r", ": ", "\r\n ", ";", "=", "0\r\n\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 4\r\n",
          "Connection: close\r\n", "Transfer-Encoding: gzip\r\n", "Expect: 100-continue\r\n", "a:\r\n", "HTTP/1.0",
          "POST /unread HTTP/1.1\r\nHost: t\r\n", "X-T: ", kBig};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const ServerOptions kTight = tight();
  static ServerOptions loose = [] {
    ServerOptions o;
    o.headerTimeout = std::chrono::seconds(2);
    o.bodyStallTimeout = std::chrono::seconds(2);
    o.drainTimeout = std::chrono::milliseconds(200);
    return o;
  }();
  (void)serveInputForTesting(input, handle, loose);
  (void)serveInputForTesting(input, handle, kTight);
  return 0;
}
