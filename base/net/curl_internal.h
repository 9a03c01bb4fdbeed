// What the HTTP client and the streaming download share of setting up a libcurl
// exchange. Only base/net's .cpp files include this.
#pragma once

#include <curl/curl.h>

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net::curl_internal {

// curl_global_init, once per process, before the first handle is made.
void initOnce();

// libcurl keeps its built-in trust store unless told; SSL_CERT_FILE and SSL_CERT_DIR are
// how users and tests name another one.
void applyTrustStore(CURL* h);

// The whole-exchange time-out (see exchangeTimeout) and the connect time-out; zero sets
// none. Fails, setting nothing, once the context's deadline has passed.
Status applyTimeouts(CURL* h, std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                     const ContextPtr& ctx);

// The request's own headers as libcurl's list, in order; the caller frees it.
curl_slist* headerList(const Headers& headers);

// The body, header and progress callbacks, all with the same user pointer, and progress
// reports on (the progress callback is where cancellation is seen).
void setCallbacks(CURL* h, curl_write_callback onBody, curl_write_callback onHeader,
                  curl_xferinfo_callback onProgress, void* user);

}  // namespace kavrino::base::net::curl_internal
