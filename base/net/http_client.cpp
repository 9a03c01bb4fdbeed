#include "base/net/http_client.h"

#include <arpa/inet.h>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>

#include "base/net/curl_internal.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::base::net {
namespace {

std::mutex gRewriterMu;
std::function<std::string(const std::string&)> gRewriter;  // guarded by gRewriterMu

struct Transfer {
  ClientResponse response;
  size_t cap = 0;
  bool truncate = false;
  bool overflow = false;
  ContextPtr ctx;
  // Pooled transfers hand the body out through a read callback, so that a re-send by
  // libcurl has to ask for it again (see onSeek).
  std::string_view body;
  size_t bodyOffset = 0;
  bool bodyHandedOut = false;
  bool mayResend = true;
  bool performed = false;
};

size_t onRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = std::min(size * n, t->body.size() - t->bodyOffset);
  std::memcpy(buffer, t->body.data() + t->bodyOffset, len);
  t->bodyOffset += len;
  if (len > 0) t->bodyHandedOut = true;
  return len;
}

// libcurl rewinds the body before it sends a request again on a fresh connection (a
// reused connection that died before any answer byte, a redirect). Refusing the rewind
// ends the transfer instead of sending twice a request that may already have arrived.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (t->bodyHandedOut && !t->mayResend) return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = 0;
  return CURL_SEEKFUNC_OK;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->cap != 0 && t->response.body.size() + len > t->cap) {
    if (t->truncate) t->response.body.append(data, t->cap - t->response.body.size());
    t->overflow = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    // A new status line (after a redirect or 100 Continue) starts a new header set.
    t->response.headers = Headers();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    // A large body is taken in one allocation instead of a chain of growing copies; only
    // within the cap, so a peer's claim cannot make us reserve more than we would accept.
    if (t->cap != 0 && t->response.body.empty() && toLowerAscii(name) == "content-length") {
      uint64_t length = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && p == value.data() + value.size() && length <= t->cap) {
        t->response.body.reserve(static_cast<size_t>(length));
      }
    }
    t->response.headers.add(std::move(name), std::move(value));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->done() ? 1 : 0;
}

std::string classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_ABORTED_BY_CALLBACK: return "canceled";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "dns";
    case CURLE_COULDNT_CONNECT: return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "tls";
    // The connection died under the exchange.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND: return "reset";
    default: return "io";
  }
}

}  // namespace

bool isLoopbackURL(const std::string& url) {
  CURLU* u = curl_url();
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      std::string h = toLowerAscii(host);
      if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      in_addr v4{};
      in6_addr v6{};
      if (h == "localhost") {
        loopback = true;
      } else if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
      } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
      }
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loopback;
}

Result<std::chrono::milliseconds> exchangeTimeout(std::chrono::milliseconds own, const ContextPtr& ctx) {
  if (ctx) {
    if (auto left = ctx->remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      if (ms.count() <= 0) return fail(Context::deadlineError());
      if (own.count() == 0 || ms < own) own = ms;
    }
  }
  return own;
}

void setURLRewriterForTesting(std::function<std::string(const std::string&)> rewriter) {
  std::lock_guard lock(gRewriterMu);
  gRewriter = std::move(rewriter);
}

namespace {

std::string rewrittenURL(const std::string& url) {
  std::lock_guard lock(gRewriterMu);
  return gRewriter ? gRewriter(url) : url;
}

// Sets up and runs one exchange on a handle that carries no options of an earlier one.
Result<ClientResponse> perform(CURL* h, const ClientRequest& request, const std::string& url, const ContextPtr& ctx,
                               Transfer& t, bool pooled) {
  t.cap = request.maxBodyBytes;
  t.truncate = request.truncate;
  t.ctx = ctx;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  bool hasBody =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method != "GET" && !(pooled && request.method == "POST")) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (hasBody && pooled) {
    t.body = request.body;
    t.mayResend = request.mayResend;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_internal::setCallbacks(h, onBody, onHeader, onProgress, &t);
  if (request.noProxy || isLoopbackURL(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_internal::applyTrustStore(h);

  if (ctx && ctx->done()) return fail(*ctx->err());
  if (auto s = curl_internal::applyTimeouts(h, request.timeout, request.connectTimeout, ctx); !s) return fail(s.error());

  curl_slist* headers = curl_internal::headerList(request.headers);
  // An empty Expect stops curl from waiting for 100 Continue on larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  t.performed = true;
  CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (t.overflow && !t.truncate) return fail(Error("http: response body too large", "too_large"));
  if (code != CURLE_OK && !t.overflow) {
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->done()) return fail(*ctx->err());
    std::string kind = classify(code);
    return fail(Error(fmt::format("{} {}: {}", request.method, request.url, curl_easy_strerror(code)), kind));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace

bool isRetryableTransportError(const Error& err) {
  if (err.hasKind("canceled") || err.hasKind("deadline")) return false;
  return err.hasKind("reset") || err.hasKind("timeout");
}

Result<ClientResponse> fetch(const ClientRequest& request, const ContextPtr& ctx) {
  curl_internal::initOnce();
  std::string url = rewrittenURL(request.url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(Error("curl: cannot start a transfer", "io"));
  Transfer t;
  return perform(curl.get(), request, url, ctx, t, false);
}

// ---- PooledClient

namespace {

// scheme://host:port of a URL: connections are kept and limited per origin.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    origin = fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

// Clears a pooled handle's options of the last exchange (its connection stays) and sets
// the pool's connection settings.
void resetPooledHandle(CURL* h, const PoolOptions& o) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleConnectionTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcpKeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcpKeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_UPKEEP_INTERVAL_MS, static_cast<long>(o.upkeepInterval.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinueTimeout.count()));
}

}  // namespace

// Each pooled handle owns at most one connection (libcurl keeps it in the handle's own
// cache), so an idle handle is an idle connection and the limits on handles are limits
// on connections. curl_easy_upkeep works on such a handle's cache, which a shared cache
// would not allow.
struct PooledClient::Impl {
  struct Idle {
    CURL* handle;
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };

  explicit Impl(PoolOptions o) : options(o) {
    // Without its task idle connections are only dropped when next taken or at the end.
    if (auto t = startThread("HTTP client upkeep", [this] { upkeepLoop(); })) {
      upkeep = std::move(*t);
    } else {
      logThreadStartFailure("", t.error());
    }
  }
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (upkeep.joinable()) upkeep.join();
    for (auto& i : idle) curl_easy_cleanup(i.handle);
  }

  // A handle for origin, an idle one (its connection kept) before a new one, cleared of its
  // last exchange's options and set up with the pool's; null when none can be made.
  CURL* take(const std::string& origin) {
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin == origin) {
          h = it->handle;
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (h == nullptr) h = curl_easy_init();
    if (h != nullptr) resetPooledHandle(h, options);
    return h;
  }

  void give(CURL* h, const std::string& origin) {
    std::vector<CURL*> closing;
    {
      std::lock_guard lock(mu);
      size_t sameOrigin = 0;
      for (auto& i : idle) sameOrigin += i.origin == origin ? 1 : 0;
      if (stopping || sameOrigin >= options.maxIdleConnectionsPerHost || options.maxIdleConnections == 0) {
        closing.push_back(h);
      } else {
        // Past the overall limit the connection idle the longest makes room.
        if (idle.size() >= options.maxIdleConnections) {
          closing.push_back(idle.front().handle);
          idle.erase(idle.begin());
        }
        idle.push_back({h, origin, std::chrono::steady_clock::now()});
      }
    }
    for (CURL* c : closing) curl_easy_cleanup(c);
  }

  void upkeepLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait_for(lock, options.upkeepInterval, [this] { return stopping; });
      if (stopping) return;
      auto now = std::chrono::steady_clock::now();
      std::vector<Idle> working;
      std::vector<CURL*> closing;
      for (auto& i : idle) {
        if (now - i.since >= options.idleConnectionTimeout) {
          closing.push_back(i.handle);
        } else {
          working.push_back(i);
        }
      }
      idle.clear();
      inUpkeep = working.size();
      lock.unlock();
      for (CURL* c : closing) curl_easy_cleanup(c);
      for (auto& i : working) curl_easy_upkeep(i.handle);
      lock.lock();
      // Handles returned meanwhile are newer; the kept ones go in front, oldest first.
      idle.insert(idle.begin(), working.begin(), working.end());
      inUpkeep = 0;
    }
  }

  const PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;    // guarded by mu
  std::vector<Idle> idle;   // guarded by mu; oldest first
  size_t inUpkeep = 0;      // guarded by mu; idle handles out of `idle` while kept alive
  std::thread upkeep;
};

PooledClient::PooledClient(PoolOptions options) {
  curl_internal::initOnce();
  impl_ = std::make_unique<Impl>(options);
}

PooledClient::~PooledClient() = default;

size_t PooledClient::idleConnectionsForTesting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size() + impl_->inUpkeep;
}

Result<ClientResponse> PooledClient::fetch(const ClientRequest& request, const ContextPtr& ctx, TransferInfo* info) {
  std::string url = rewrittenURL(request.url);
  std::string origin = originOf(url);
  CURL* h = impl_->take(origin);
  if (h == nullptr) return fail(Error("curl: cannot start a transfer", "io"));
  const PoolOptions& o = impl_->options;
  ClientRequest req = request;
  if (req.connectTimeout.count() == 0) req.connectTimeout = o.connectTimeout;
  Transfer t;
  auto result = perform(h, req, url, ctx, t, true);
  if (info != nullptr) {
    long requestBytes = 0;
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    info->requestNeverSent = !result && (!t.performed || (requestBytes == 0 && !t.bodyHandedOut));
    info->reusedConnection = t.performed && connects == 0 && (result || requestBytes > 0);
  }
  impl_->give(h, origin);
  return result;
}

}  // namespace kavrino::base::net

// ---- Streaming exchange

namespace kavrino::base::net {
namespace {

struct StreamTransfer {
  StreamReceiver* receiver = nullptr;
  StreamInfo* info = nullptr;
  ContextPtr ctx;
  int status = 0;
  Headers headers;
  bool headDelivered = false;
  bool refused = false;
  // Request body: the in-memory part, then the incoming reader.
  std::string_view body;
  size_t bodyOffset = 0;
  BodyReader* rest = nullptr;
  bool bodyHandedOut = false;
  bool mayResend = true;
  std::optional<Error> readError;

  bool deliverHead() {
    if (headDelivered) return !refused;
    headDelivered = true;
    info->headReceived = true;
    if (!receiver->onHead(status, headers)) refused = true;
    return !refused;
  }
};

size_t onStreamRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  size_t room = size * n;
  if (t->bodyOffset < t->body.size()) {
    size_t len = std::min(room, t->body.size() - t->bodyOffset);
    std::memcpy(buffer, t->body.data() + t->bodyOffset, len);
    t->bodyOffset += len;
    t->bodyHandedOut = true;
    return len;
  }
  if (t->rest == nullptr) return 0;
  // Reading the incoming request blocks this transfer only, as the sender allows.
  auto got = t->rest->read(buffer, room);
  if (!got) {
    t->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got > 0) t->bodyHandedOut = true;
  return *got;
}

int onStreamSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<StreamTransfer*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // A streamed rest cannot be read twice; a body once handed out is not sent again
  // unless the request allows it.
  if (t->bodyHandedOut && (!t->mayResend || t->rest != nullptr)) return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = 0;
  return CURL_SEEKFUNC_OK;
}

size_t onStreamHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  std::string_view line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    t->headers = Headers();
    t->status = 0;
    // "HTTP/1.1 200 OK" or "HTTP/2 200".
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      t->status = code;
    }
    return size * n;
  }
  if (trimSpace(line).empty()) {
    // The end of a head: interim (1xx) heads are not the answer.
    if (t->status >= 200 && !t->deliverHead()) return 0;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  size_t len = size * n;
  if (!t->deliverHead()) return 0;
  if (len == 0) return 0;
  if (!t->receiver->onChunk(std::string_view(data, len))) {
    t->refused = true;
    return 0;
  }
  t->info->bodyBytes += len;
  return len;
}

// Runs each time the request is about to go out on a connection.
int onStreamPrereq(void* user, char*, char*, int, int) {
  ++static_cast<StreamTransfer*>(user)->info->connections;
  return CURL_PREREQFUNC_OK;
}

int onStreamProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<StreamTransfer*>(user);
  // A receiver that has the whole announced body may hang up before libcurl has
  // finished its own bookkeeping: that is no cancellation of the exchange.
  if (t->headDelivered && dltotal > 0 && dlnow >= dltotal) return 0;
  return t->ctx && t->ctx->done() ? 1 : 0;
}

}  // namespace

Status PooledClient::stream(const StreamRequest& request, StreamReceiver& receiver, const ContextPtr& ctx,
                            StreamInfo* infoOut) {
  StreamInfo localInfo;
  StreamInfo& info = infoOut != nullptr ? *infoOut : localInfo;
  info = StreamInfo{};
  if (ctx && ctx->done()) return fail(*ctx->err());
  std::string url = rewrittenURL(request.url);
  std::string origin = originOf(url);
  CURL* h = impl_->take(origin);
  if (h == nullptr) return fail(Error("curl: cannot start a transfer", "io"));
  const PoolOptions& o = impl_->options;
  auto connectTimeout = request.connectTimeout.count() > 0 ? request.connectTimeout : o.connectTimeout;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<size_t>(request.chunkBytes, 1024, 512 * 1024)));
  if (isLoopbackURL(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");

  StreamTransfer t;
  t.receiver = &receiver;
  t.info = &info;
  t.ctx = ctx;
  t.body = request.body;
  t.rest = request.bodyRest;
  t.mayResend = request.mayResend;
  bool hasBody = !request.body.empty() || request.bodyRest != nullptr || request.contentLength.has_value() ||
                 request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onStreamRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onStreamSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_off_t length = -1;
    if (request.contentLength) {
      length = static_cast<curl_off_t>(*request.contentLength);
    } else if (request.bodyRest == nullptr) {
      length = static_cast<curl_off_t>(request.body.size());
    }
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
  }
  // UPLOAD means PUT to libcurl: the method is always named.
  if (request.method != "GET" || hasBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_internal::setCallbacks(h, onStreamBody, onStreamHeader, onStreamProgress, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onStreamPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_internal::applyTrustStore(h);

  curl_slist* headers = curl_internal::headerList(request.headers);
  // Only the caller's headers go out: none of libcurl's defaults are added.
  if (!request.headers.has("Accept")) headers = curl_slist_append(headers, "Accept:");
  if (!request.headers.has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (hasBody && !request.contentLength && request.bodyRest != nullptr && !request.headers.has("Transfer-Encoding")) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code == CURLE_OK && !t.headDelivered && t.status >= 200) t.deliverHead();
  // A transfer that ended abnormally keeps no connection.
  if (code != CURLE_OK) {
    curl_easy_cleanup(h);
  } else {
    impl_->give(h, origin);
  }
  if (code == CURLE_OK) return {};
  if (ctx && ctx->done()) return fail(*ctx->err());
  if (t.refused) return fail(Error("http: the receiver stopped the transfer", "receiver"));
  if (t.readError) return fail(wrap(*t.readError, "read request body"));
  return fail(Error(fmt::format("{} {}: {}", request.method, request.url, curl_easy_strerror(code)), classify(code)));
}

}  // namespace kavrino::base::net
