/*
 * Holds the libcurl setup steps that an exchange applies to its handle before it is performed.
 * They only set options or build the header list; running the transfer and freeing what it used
 * stay with the caller.
 */
#include "base/net/curl_internal.h"

#include <mutex>
#include <string>

#include "base/env.h"
#include "base/net/http_client.h"

namespace kavrino::base::net::curl_internal {

void initOnce() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyTrustStore(CURL* h) {
  std::string certFile = env::trimmed("SSL_CERT_FILE");
  std::string certDir = env::trimmed("SSL_CERT_DIR");
  // libcurl copies string options, so these locals may go at return.
  if (!certFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, certFile.c_str());
  if (!certDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, certDir.c_str());
}

Status applyTimeouts(CURL* h, std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                     const ContextPtr& ctx) {
  // Worked out before any option is set, so a failure leaves the handle untouched.
  auto limit = exchangeTimeout(timeout, ctx);
  if (!limit) return fail(limit.error());
  if (limit->count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  }
  return {};
}

curl_slist* headerList(const Headers& headers) {
  curl_slist* list = nullptr;
  // The append copies the temporary string and returns the list's head.
  for (const auto& [k, v] : headers.entries()) list = curl_slist_append(list, (k + ": " + v).c_str());
  return list;
}

void setCallbacks(CURL* h, curl_write_callback onBody, curl_write_callback onHeader,
                  curl_xferinfo_callback onProgress, void* user) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, user);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, user);
  // libcurl leaves progress reports off by default and would never call onProgress.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace kavrino::base::net::curl_internal
