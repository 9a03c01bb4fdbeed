// Watches the first two minutes of the process for the desktop application. Requests are
// counted until it connects; when it has not connected 120 s after start, one usage
// report goes to the product's service (or only a log line without a saved key).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/net/http.h"
#include "base/sync.h"

namespace kavrino::server {

class uiConnectWatch {
 public:
  base::net::Handler countRequests(base::net::Handler next);
  void noteRequest(const base::net::Request& r);
  void noteConnected();
  std::string detail() const;
  // Arms the watch once: after delay, unless the desktop connected, calls report.
  void start(std::chrono::milliseconds delay, std::function<void(const std::string& detail)> report);
  bool settled() const { return settled_.load(); }

 private:
  std::once_flag startOnce_;
  std::once_flag connectOnce_;
  base::OneShotEvent connected_;
  std::atomic<bool> settled_{false};
  std::atomic<int64_t> healthProbes_{0};
  std::atomic<int64_t> uiRequests_{0};
};

uiConnectWatch& uiWatch();

bool helperNoUIWatchWanted();
void startHelperNoUIWatch();
void reportHelperNoUI(const std::string& detail);
// Replaceable poster of the report: key, detail, time since start.
extern std::function<void(const std::string& key, const std::string& detail, std::chrono::milliseconds elapsed)>
    postHelperNoUIReport;

}  // namespace kavrino::server
