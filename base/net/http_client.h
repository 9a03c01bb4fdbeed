// Outgoing HTTP over libcurl: one call, one exchange, with a whole-exchange time-out,
// a cap on the answer's body, cancellation through a Context, and no redirects unless
// asked. Proxies come from the environment, except for loopback hosts, which are always
// reached directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // The whole exchange: connection, request and answer. Zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Past this many body bytes the call fails with kind "too_large". Zero means no cap.
  size_t maxBodyBytes = 0;
  // With maxBodyBytes: keep the first maxBodyBytes of the body and end the exchange there
  // without failing.
  bool truncate = false;
  bool followRedirects = false;
  // Never through a proxy, whatever the environment says: for requests that carry a
  // local secret.
  bool noProxy = false;
  // PooledClient only: whether the request may be sent once more, unasked, after it may
  // already have reached the server. False for requests that change something.
  bool mayResend = true;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Error kinds: "timeout", "canceled", "too_large", "connect", "dns", "tls", "reset"
// (the connection died: reset, broken pipe, nothing or part of an answer, HTTP/2 framing),
// "io".
Result<ClientResponse> fetch(const ClientRequest& request, const ContextPtr& ctx = nullptr);

// Transport failures after which one immediate second attempt is reasonable: the
// connection died ("reset"), or connecting timed out. Whether the request may be sent
// again is the caller's decision (see TransferInfo).
bool isRetryableTransportError(const Error& err);

// What a caller needs to know about one exchange to decide whether sending it again is
// safe.
struct TransferInfo {
  // No byte of the request left this process: the connection failed before the request
  // was written. Only then can a request that changes something be sent again.
  bool requestNeverSent = false;
  // The exchange ran over a connection kept from an earlier one.
  bool reusedConnection = false;
};

// A request whose answer is handed over as it arrives (PooledClient::stream).
struct StreamRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent first; then, when set, the rest read from `bodyRest` until it ends.
  std::string body;
  BodyReader* bodyRest = nullptr;
  // The request's Content-Length; none sends the body chunked (or nothing for a GET).
  std::optional<uint64_t> contentLength;
  std::chrono::milliseconds connectTimeout{0};
  // See ClientRequest::mayResend.
  bool mayResend = true;
  // The largest piece handed to onChunk.
  size_t chunkBytes = 32 * 1024;
};

// Receives a streamed answer on the calling thread. While a call runs the transfer
// waits, so a slow receiver slows the sender rather than filling memory. Returning
// false ends the transfer with kind "receiver".
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  // The final status and headers, before any body byte.
  virtual bool onHead(int status, const Headers& headers) = 0;
  virtual bool onChunk(std::string_view data) = 0;
};

struct StreamInfo {
  // Connections opened or reused for the exchange: more than one means the request was
  // sent again on a fresh connection.
  long connections = 0;
  bool headReceived = false;
  uint64_t bodyBytes = 0;
};

// Settings of a PooledClient's connections.
struct PoolOptions {
  size_t maxIdleConnections = 32;
  size_t maxIdleConnectionsPerHost = 8;
  std::chrono::seconds idleConnectionTimeout{90};
  std::chrono::milliseconds connectTimeout{5000};  // TCP and TLS together
  std::chrono::seconds tcpKeepAlive{30};
  // How often idle connections get their keep-alive work (an HTTP/2 PING), so that a
  // dead connection is found before the next request would hang on it.
  std::chrono::milliseconds upkeepInterval{30000};
  std::chrono::milliseconds expectContinueTimeout{1000};
};

// An HTTP client that keeps connections open between calls and reuses them, over HTTP/2
// where the server offers it through TLS (ALPN). Every call may come from any thread;
// each call has its own connection while it runs, idle connections are shared. A
// background task does the keep-alive work of idle connections and closes those idle
// for longer than the pool's time-out.
//
// A request is never sent twice without the caller's consent: where libcurl would send a
// request again on a fresh connection because a reused one died before any answer
// arrived, it does so only when `mayResend` of the request allows it or the request's
// body had not been handed to the connection yet.
class PooledClient {
 public:
  explicit PooledClient(PoolOptions options = {});
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  Result<ClientResponse> fetch(const ClientRequest& request, const ContextPtr& ctx = nullptr,
                               TransferInfo* info = nullptr);

  // One exchange whose answer goes to `receiver` as it arrives: the head once complete,
  // then the body in pieces of at most `chunkBytes`. Ends with the body, at the context's
  // cancellation (kind "canceled"), when the receiver refuses (kind "receiver") or on a
  // transport error (kinds as for fetch). Nothing is decoded: the body passes as sent.
  Status stream(const StreamRequest& request, StreamReceiver& receiver, const ContextPtr& ctx = nullptr,
                StreamInfo* info = nullptr);

  size_t idleConnectionsForTesting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The time an exchange may take: the smaller of its own time-out and what is left of the
// context's deadline; zero means no limit. Fails with the deadline error once it passed.
Result<std::chrono::milliseconds> exchangeTimeout(std::chrono::milliseconds own, const ContextPtr& ctx);

// Whether the URL names a loopback host (localhost, 127.0.0.0/8, ::1), which is always
// reached directly, never through a proxy.
bool isLoopbackURL(const std::string& url);

// Tests point product hosts at fakes on loopback: the rewriter sees every URL before use.
void setURLRewriterForTesting(std::function<std::string(const std::string&)> rewriter);

}  // namespace kavrino::base::net
