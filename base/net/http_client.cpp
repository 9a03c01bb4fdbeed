#include "base/net/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace kavrino::base::net {
namespace {

std::once_flag gCurlInit;
std::mutex gRewriterMu;
std::function<std::string(const std::string&)> gRewriter;  // guarded by gRewriterMu

struct Transfer {
  ClientResponse response;
  size_t cap = 0;
  bool overflow = false;
  ContextPtr ctx;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->cap != 0 && t->response.body.size() + len > t->cap) {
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
    t->response.headers.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->done() ? 1 : 0;
}

bool isLoopbackURL(const std::string& url) {
  CURLU* u = curl_url();
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      std::string h = toLowerAscii(host);
      loopback = h == "localhost" || h == "[::1]" || h == "::1" || startsWith(h, "127.");
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loopback;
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
    default: return "io";
  }
}

}  // namespace

void setURLRewriterForTesting(std::function<std::string(const std::string&)> rewriter) {
  std::lock_guard lock(gRewriterMu);
  gRewriter = std::move(rewriter);
}

Result<ClientResponse> fetch(const ClientRequest& request, const ContextPtr& ctx) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string url = request.url;
  {
    std::lock_guard lock(gRewriterMu);
    if (gRewriter) url = gRewriter(url);
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(Error("curl: cannot start a transfer", "io"));
  CURL* h = curl.get();
  Transfer t;
  t.cap = request.maxBodyBytes;
  t.ctx = ctx;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (isLoopbackURL(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");

  auto timeout = request.timeout;
  if (ctx) {
    if (ctx->done()) return fail(*ctx->err());
    if (auto left = ctx->remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      if (ms.count() <= 0) return fail(Context::deadlineError());
      if (timeout.count() == 0 || ms < timeout) timeout = ms;
    }
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers.entries()) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty Expect stops curl from waiting for 100 Continue on larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (t.overflow) return fail(Error("http: response body too large", "too_large"));
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->done()) return fail(*ctx->err());
    std::string kind = classify(code);
    return fail(Error(fmt::format("{} {}: {}", request.method, request.url, curl_easy_strerror(code)), kind));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace kavrino::base::net
