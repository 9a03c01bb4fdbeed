/*
 * Decides whether a line caused by a request is written, and writes it. logRequestCaused asks the
 * shared limiter first and calls makeLine only after a yes, when the limiter's lock is already
 * released.
 */
#include "base/log_limiter.h"

#include "base/log.h"

namespace kavrino::base {

bool RequestLogLimiter::allow(const std::string& key, uint64_t& suppressed) {
  std::lock_guard lock(mu_);
  // A repeated key stops here and is not added to suppressed_.
  if (keys_.contains(key)) return false;
  if (keys_.size() >= kKeys) keys_.clear();
  keys_.insert(key);
  auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ >= std::chrono::minutes(1)) {
    windowStart_ = now;
    linesInWindow_ = 0;
  }
  if (linesInWindow_ >= kLinesPerMinute) {
    ++suppressed_;
    return false;
  }
  ++linesInWindow_;
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

RequestLogLimiter& requestLogLimiter() {
  // Never deleted, so threads still logging while the process exits find it alive.
  static RequestLogLimiter* limiter = new RequestLogLimiter;
  return *limiter;
}

void logRequestCaused(const std::string& key, const std::function<std::string()>& makeLine) {
  uint64_t suppressed = 0;
  if (!requestLogLimiter().allow(key, suppressed)) return;
  if (suppressed > 0) KLOG("[LOCAL API] {} request log lines suppressed", suppressed);
  KLOG("{}", makeLine());
}

}  // namespace kavrino::base
