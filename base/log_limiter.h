// Bounds the log lines that outside requests can cause. Any web page can make the browser
// send requests to this server, so what is kept and logged for them is bounded: one line
// per key (callers cut any request text in it), at most kKeys keys remembered (all
// forgotten when full), and at most kLinesPerMinute lines a minute, the rest counted and
// reported with the next line written.
//
// Thread-safe; one process-wide instance serves every such line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kavrino::base {

class RequestLogLimiter {
 public:
  static constexpr size_t kKeys = 1024;
  static constexpr int kLinesPerMinute = 120;

  // True when the line for key is to be written now. suppressed gets the number of lines
  // held back since the last one written.
  bool allow(const std::string& key, uint64_t& suppressed);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> keys_;               // guarded by mu_
  std::chrono::steady_clock::time_point windowStart_;  // guarded by mu_
  int linesInWindow_ = 0;                              // guarded by mu_
  uint64_t suppressed_ = 0;                            // guarded by mu_
};

// The process-wide limiter of request-caused lines.
RequestLogLimiter& requestLogLimiter();

// Writes the line that makeLine builds when the process-wide limiter lets key through,
// after a line that counts the lines held back since the last one written. makeLine is
// not called for a line held back.
void logRequestCaused(const std::string& key, const std::function<std::string()>& makeLine);

}  // namespace kavrino::base
