/*
 * Notices a start in which no desktop application connects. startHelperNoUIWatch arms a detached
 * task with what is left of the threshold; the task waits for the event that noteConnected fires
 * and, on timeout, hands the request counts to reportHelperNoUI, which logs them and posts them if
 * a key is saved. Until either outcome sets settled_, countRequests feeds those counters from the
 * HTTP traffic.
 */
#include "server/ui_watch.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/localapi/localapi.h"
#include "mcp/saved_key.h"
#include "mcp/site_events.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"
#include "server/handlers.h"
#include "server/port.h"

namespace kavrino::server {
namespace {

// Counted from process start, not from arming. The "no_ui_120s" reason in the report is a separate
// literal and must change along with it.
constexpr auto kNoUIThreshold = std::chrono::seconds(120);

std::chrono::milliseconds sinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().steadyNow() - base::processStartTime());
}

void postReport(const std::string& rawKey, const std::string& detail, std::chrono::milliseconds elapsed) {
  std::string key = base::trimSpaceCopy(rawKey);
  if (key.empty()) return;
  std::string md5 = platform::helperExecutableHash();
  // The hash may not be ready yet: up to 20 waits of 100 ms, about two seconds, after which the
  // report goes out with an empty hash.
  for (int i = 0; i < 20 && md5.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    md5 = platform::helperExecutableHash();
  }
  std::string routePriority = base::trimSpaceCopy(detail);
  if (routePriority.size() > 150) routePriority.resize(150);
  base::Json client = base::Json::object();
  client["arch"] = "x64";
  client["helper_md5"] = md5;
  // Some values travel under other field names: the architecture in "model", the operating system
  // in "provider" and the request counts in "route_priority".
  base::Json report = base::Json::object();
  report["client"] = client;
  report["duration_ms"] = elapsed.count();
  report["event_type"] = "helper_no_ui";
  report["model"] = platform::archName();
  report["provider"] = platform::osName();
  report["reason"] = "no_ui_120s";
  report["route_priority"] = routePriority;
  report["source"] = "helper_ui_watch";
  report["threshold_ms"] = std::chrono::milliseconds(kNoUIThreshold).count();

  auto status = mcp::postSiteAnalyticsEvent(key, base::dumpJsonSorted(report));
  if (!status) {
    KLOG("[UI-WATCH] report not sent: network error");
  } else if (*status != 200) {
    KLOG("[UI-WATCH] report not accepted: status={}", *status);
  }
}

}  // namespace

std::function<void(const std::string&, const std::string&, std::chrono::milliseconds)> postHelperNoUIReport = postReport;

base::net::Handler uiConnectWatch::countRequests(base::net::Handler next) {
  // The handler keeps a pointer to the watch, which must therefore outlive it.
  return [this, next = std::move(next)](base::net::ResponseWriter& w, base::net::Request& r) {
    if (!settled_.load(std::memory_order_relaxed)) noteRequest(r);
    next(w, r);
  };
}

void uiConnectWatch::noteRequest(const base::net::Request& r) {
  try {
    // An allowed browser origin counts as a UI request on whatever path, so its "/health" call is
    // not also counted as a probe.
    if (localapi::IsAllowedBrowserOrigin(r)) {
      ++uiRequests_;
      return;
    }
    auto origin = localapi::requestOrigin(r);
    if (r.path == "/health" && (!origin.wellFormed || origin.value.empty())) ++healthProbes_;
  } catch (...) {
  }
}

void uiConnectWatch::noteConnected() {
  std::call_once(connectOnce_, [this] {
    // Set before the event fires, so a woken waiter already finds the watch settled.
    settled_.store(true);
    connected_.fire();
  });
}

std::string uiConnectWatch::detail() const {
  return fmt::format("health={} ui_http={}", healthProbes_.load(), uiRequests_.load());
}

void uiConnectWatch::start(std::chrono::milliseconds delay, std::function<void(const std::string&)> report) {
  std::call_once(startOnce_, [&] {
    base::startDetachedOrLog("[UI-WATCH]", "the desktop connect watch", [this, delay, report = std::move(report)] {
      try {
        if (connected_.waitFor(delay)) return;
        std::string d = detail();
        settled_.store(true);
        report(d);
      } catch (const std::exception& e) {
        KLOG("[UI-WATCH] ignored failure: {}", e.what());
      }
    });
  });
}

uiConnectWatch& uiWatch() {
  // Deliberately not deleted, as the detached task and the handlers keep using it.
  static uiConnectWatch* w = new uiConnectWatch();
  return *w;
}

bool helperNoUIWatchWanted() {
  return !isHelperBackgroundServer() && base::env::trimmed("KAVRINO_HELPER_NO_UI_REPORT") != "0" &&
         !base::env::trimmed("KAVRINO_USERDATA").empty();
}

void startHelperNoUIWatch() {
  if (!helperNoUIWatchWanted()) return;
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kNoUIThreshold) - sinceStart();
  // Armed 5 s after start, the wait is 115 s; armed at 130 s it would be negative, so one second
  // is the least.
  if (delay < std::chrono::seconds(1)) delay = std::chrono::seconds(1);
  uiWatch().start(delay, reportHelperNoUI);
}

void reportHelperNoUI(const std::string& detail) {
  // Taken first, so reading the key and waiting for the hash do not lengthen the reported time.
  auto elapsed = sinceStart();
  auto key = mcp::readSavedKavrinoStudioAPIKey();
  std::string threshold = base::goDuration(kNoUIThreshold);
  if (!key || base::trimSpace(*key).empty()) {
    KLOG("[UI-WATCH] no desktop UI connected within {} of start ({}); not reported: no saved Kavrino key on this PC",
         threshold, detail);
    return;
  }
  KLOG("[UI-WATCH] no desktop UI connected within {} of start ({}); reporting", threshold, detail);
  postHelperNoUIReport(*key, detail, elapsed);
}

}  // namespace kavrino::server
