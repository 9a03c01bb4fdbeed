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

#include "base/net/http_server.h"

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

}  // namespace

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
