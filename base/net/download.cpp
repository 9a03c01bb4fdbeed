/*
 * Runs one HTTP exchange on a libcurl easy handle and passes the answer to the caller's sink as it
 * arrives. download() checks the address and context, sets up the handle and blocks in
 * curl_easy_perform, which calls onHeader, onBody and onProgress on the same thread. These share
 * one Exchange, so it needs no lock. A callback that ends the transfer leaves its reason in
 * Exchange::stop, except for the context, which download() asks directly. Afterwards the context's
 * error comes first, then stop, then the kind that classify finds for libcurl's code.
 */
#include "base/net/download.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/net/curl_internal.h"
#include "base/net/http_client.h"
#include "base/strings.h"

namespace kavrino::base::net {
// Named, not anonymous: unity builds put this file beside the HTTP client, whose
// callbacks have the same names.
namespace download_internal {

// Leaves out 3xx codes such as 304, which do not send the client to another address.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state behind the callbacks' user pointer. It points at the caller's request and sink without
// owning them, which holds because download() does not return before the transfer has ended.
struct Exchange {
  const DownloadRequest* request = nullptr;
  const DownloadSink* sink = nullptr;
  ContextPtr ctx;
  CURL* handle = nullptr;

  // The header block being read; only the final answer's reaches the caller.
  int status = 0;
  Headers headers;
  // Decides which timer onProgress applies: the header time-out while false, the stall time-out
  // once true.
  bool answered = false;
  DownloadResponse response;
  uint64_t bodyBytes = 0;

  // Stays at its zero value when there is no header time-out, so test headerTimeout before
  // comparing against it.
  std::chrono::steady_clock::time_point headerDeadline{};
  std::chrono::steady_clock::time_point lastActivity{};
  std::optional<Error> stop;  // why a callback ended the exchange

  std::chrono::steady_clock::time_point now() const { return base::clock().steadyNow(); }

  void armHeaderTimer() {
    if (request->headerTimeout.count() > 0) headerDeadline = now() + request->headerTimeout;
  }
};

// Takes what lies between the first space and the next one or the end: "HTTP/1.1 200 OK" gives
// "200", and so does "HTTP/2 200", which has no second space. A line without a space gives an
// empty code.
std::string statusLineCode(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  auto rest = line.substr(sp + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

// libcurl calls this once for each complete header line; returning anything but len makes it abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) {
    // A status line opens a new block, so headers of an interim answer or a redirect must not leak
    // into the next one.
    x->headers = Headers();
    x->status = 0;
    std::string code = statusLineCode(trimSpace(line));
    // A code that does not parse leaves the status at the 0 set above.
    std::from_chars(code.data(), code.data() + code.size(), x->status);
    return len;
  }
  std::string_view trimmed = trimSpace(line);
  if (!trimmed.empty()) {
    // Splitting at the first colon keeps later ones in the value, as in a Location with a scheme.
    // Lines without a colon are dropped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      x->headers.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    }
    return len;
  }
  // The end of a header block.
  if (x->status >= 100 && x->status < 200) return len;
  // Must agree with the FOLLOWLOCATION setting in download(): with maxRedirects at 0, or without a
  // Location, a 3xx goes to the sink as the answer. A redirect beyond the limit stops here too and
  // then ends as libcurl's error.
  if (x->request->maxRedirects > 0 && isRedirectStatus(x->status) && x->headers.has("Location")) {
    x->armHeaderTimer();  // the next hop has its own time to answer
    return len;
  }
  x->answered = true;
  // Starts the stall timer, so a server that sends headers and no body is caught as well.
  x->lastActivity = x->now();
  DownloadResponse& r = x->response;
  r.status = x->status;
  r.headers = x->headers;
  r.contentLength = -1;
  std::string cl = r.headers.get("Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a non-negative number: "12x" stops short of the end and leaves -1,
    // as does "-5".
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) r.contentLength = v;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(x->handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    // The string belongs to the handle, so it is copied.
    r.url = effective;
  }
  uint64_t cap = x->request->maxBodyBytes;
  // An announced size over the cap fails before the sink hears of the answer: 2000 bytes against a
  // cap of 1000 never reach onResponse. An unknown length of -1 passes here and is caught in
  // onBody.
  if (cap != 0 && r.contentLength > 0 && static_cast<uint64_t>(r.contentLength) > cap) {
    x->stop = Error(fmt::format("download is larger than {} bytes", cap), "too_large");
    return 0;
  }
  if (x->sink->onResponse) {
    if (auto st = x->sink->onResponse(r); !st) {
      x->stop = wrap(st.error(), "download").withKind("sink");
      // The blank line itself has a length, so 0 differs from len and stops libcurl.
      return 0;
    }
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  uint64_t cap = x->request->maxBodyBytes;
  // A piece that would cross the cap is dropped whole. With a cap of 1000 and 600 bytes taken, a
  // piece of 500 makes 1100 and ends the download with the sink at 600; a piece of 400 still fits.
  if (cap != 0 && x->bodyBytes + len > cap) {
    x->stop = Error(fmt::format("download is larger than {} bytes", cap), "too_large");
    // A plain 0 would pass for success on an empty piece, where len is 0 too.
    return CURL_WRITEFUNC_ERROR;
  }
  x->bodyBytes += len;
  x->lastActivity = x->now();
  if (x->sink->onBody) {
    if (auto st = x->sink->onBody(std::string_view(data, len)); !st) {
      x->stop = wrap(st.error(), "download").withKind("sink");
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// Fractions of a second are cut off: 1500ms gives "1s", 90s gives "1m30s" and 3725s gives
// "1h2m5s".
std::string compactSeconds(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s / 60) % 60, s % 60);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  // Leaves stop unset, since download() takes the context's own error before it looks there. Any
  // non-zero return aborts the transfer.
  if (x->ctx && x->ctx->done()) return 1;
  auto now = x->now();
  if (!x->answered && x->request->headerTimeout.count() > 0 && now >= x->headerDeadline) {
    x->stop = Error(fmt::format("no response headers within {}", compactSeconds(x->request->headerTimeout)), "stall");
    return 1;
  }
  if (x->answered && x->request->stallTimeout.count() > 0 && now - x->lastActivity >= x->request->stallTimeout) {
    x->stop = Error(fmt::format("no data for {}", compactSeconds(x->request->stallTimeout)), "stall");
    return 1;
  }
  return 0;
}

std::string classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "dns";
    case CURLE_COULDNT_CONNECT: return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "tls";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "reset";
    case CURLE_TOO_MANY_REDIRECTS:
    // A file: address from the caller is turned away earlier by isHTTPURL; one in a Location
    // header ends up here.
    case CURLE_UNSUPPORTED_PROTOCOL: return "redirect";
    default: return "io";
  }
}

// Uses libcurl's own parser, so the check and the transfer read the address alike. Without flags
// it rejects an address that has no scheme.
bool isHTTPURL(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      std::string s = toLowerAscii(scheme);
      ok = s == "http" || s == "https";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace download_internal


Result<DownloadResult> download(const DownloadRequest& request, const DownloadSink& sink, const ContextPtr& ctx) {
  curl_internal::initOnce();
  if (!download_internal::isHTTPURL(request.url)) return fail(Error(fmt::format("download {}: not an http or https address", request.url), "url"));
  if (ctx && ctx->done()) return fail(*ctx->err());
  // libcurl's own text for a failure (for a certificate: what is wrong with it); declared
  // before the handle, which may write to it until it is cleaned up.
  char failureDetail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(Error("curl: cannot start a transfer", "io"));
  CURL* h = curl.get();

  download_internal::Exchange x;
  x.request = &request;
  x.sink = &sink;
  x.ctx = ctx;
  x.handle = h;
  // Armed before the transfer starts, so name lookup and connecting count against the header
  // time-out.
  x.armHeaderTimer();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  if (request.method == "HEAD") {
    // CUSTOMREQUEST changes only the verb; with "HEAD" there libcurl would still wait for a body.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    // The explicit size lets the body contain zero bytes. POSTFIELDS keeps the pointer without
    // copying, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_internal::setCallbacks(h, download_internal::onBody, download_internal::onHeader,
                              download_internal::onProgress, &x);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  // Loopback addresses get the same setting as noProxy without the caller asking.
  if (request.noProxy || isLoopbackURL(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_internal::applyTrustStore(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failureDetail);
  if (auto s = curl_internal::applyTimeouts(h, request.timeout, request.connectTimeout, ctx); !s) return fail(s.error());

  curl_slist* headers = curl_internal::headerList(request.headers);
  // libcurl does not copy the list, so it has to live until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  // Any HTTP status counts as success here, 404 included; the caller judges response.status.
  if (code == CURLE_OK) return DownloadResult{std::move(x.response), x.bodyBytes};
  if (ctx && ctx->done()) return fail(*ctx->err());
  if (x.stop) {
    Error err = *x.stop;
    // Errors of these kinds keep the text the callback gave them; another kind would get the
    // address put in front.
    return fail(x.stop->hasKind("sink") || x.stop->hasKind("too_large") || x.stop->hasKind("stall")
                    ? err
                    : wrap(err, "download " + request.url));
  }
  const std::string kind = download_internal::classify(code);
  // A certificate failure is named by what is wrong (untrusted issuer, another host name);
  // libcurl's general text for it is the same for every cause.
  const bool detailed = kind == "tls" && failureDetail[0] != '\0';
  Error err(fmt::format("{} {}: {}", request.method, request.url, detailed ? failureDetail : curl_easy_strerror(code)), kind);
  long osErrno = 0;
  // Lets a caller tell ECONNREFUSED, for one, from other causes of a "connect" failure.
  if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK) err.withErrno(static_cast<int>(osErrno));
  if (err.kind() == "tls") {
    long verify = 0;
    if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK) err.withCode(static_cast<int>(verify));
    // libcurl checks the host name itself, after OpenSSL accepted the chain, and then
    // reports no result or X509_V_ERR_UNSPECIFIED rather than a verification error.
    if (code == CURLE_PEER_FAILED_VERIFICATION && (err.code() == 0 || err.code() == X509_V_ERR_UNSPECIFIED)) {
      err.withCode(X509_V_ERR_HOSTNAME_MISMATCH);
    }
  }
  return fail(err);
}

}  // namespace kavrino::base::net
