// One streaming GET (or other method) for installers and any large or endless body: the
// status and headers reach the caller before the body, and the body goes piece by piece
// to a sink that may stop it, so nothing is held in memory.
//
// Time-outs read base::clock(): the response-header time-out counts from the start of the
// request (again from each redirect), the stall time-out from the last body byte (or the
// headers). Both are checked in libcurl's progress callback, which runs at least about
// once a second, as is the context. No Accept-Encoding is sent, so the body arrives as
// the server stores it. SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots when set.
//
// Error kinds: "canceled"/"deadline" (the context; the context's own error), "stall"
// (no headers or no byte within its time-out), "too_large" (more than maxBodyBytes),
// "timeout" (the whole-exchange or connect time-out), "dns", "connect", "tls", "reset"
// (the connection died, or the body ended before its announced length), "redirect" (too
// many, or to a scheme other than http/https), "sink" (the sink stopped with an error: that
// error is the cause), "io". sysErrno() keeps the OS errno of the failed socket call; for
// kind "tls", code() is the certificate verification result (an X509_V_ERR_* value;
// X509_V_ERR_HOSTNAME_MISMATCH when the name does not match; 0 when the handshake failed
// otherwise) and the text ends with libcurl's finding ("SSL certificate problem: …").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {

struct DownloadRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // Sent as the request's body when not empty (a POST of a small document).
  std::string body{};
  // Zero means none for every limit below.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds stallTimeout{0};
  uint64_t maxBodyBytes = 0;
  // Redirects followed, http and https only; 0 hands a 3xx to the caller as the answer.
  int maxRedirects = 10;
  // The request and every redirect over https only.
  bool httpsOnly = false;
  // Never through a proxy, whatever the environment says.
  bool noProxy = false;
};

struct DownloadResponse {
  int status = 0;
  Headers headers;
  // -1 when the answer announces no length.
  int64_t contentLength = -1;
  // Where the answer came from, after redirects.
  std::string url;
};

struct DownloadSink {
  // Once, with the final answer's status and headers, before any body byte. An error
  // ends the exchange (kind "sink").
  std::function<Status(const DownloadResponse&)> onResponse;
  // Each piece of the body, in order. An error ends the exchange (kind "sink").
  std::function<Status(std::string_view)> onBody;
};

struct DownloadResult {
  DownloadResponse response;
  uint64_t bodyBytes = 0;
};

Result<DownloadResult> download(const DownloadRequest& request, const DownloadSink& sink,
                                const ContextPtr& ctx = nullptr);

}  // namespace kavrino::base::net
