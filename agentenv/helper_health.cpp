/*
 * Builds a helper_health event as sorted JSON and posts it from a detached task, so the caller
 * does not wait for the network. The saved key is read on the caller's thread before the task
 * starts.
 */
#include "agentenv/helper_health.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/thread.h"
#include "mcp/saved_key.h"
#include "mcp/site_events.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"

namespace kavrino::agentenv {

namespace {

constexpr size_t kRoutePriorityBytes = 150;

// The longest prefix of at most n bytes that does not end inside a UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string helperHealthEventJSON(const std::string& source, const std::string& reason, const std::string& detail,
                                  int64_t durationMs, int64_t thresholdMs) {
  base::Json client = base::Json::object();
  client["arch"] = platform::archName();
  client["helper_md5"] = platform::helperExecutableHash();
  base::Json ev = base::Json::object();
  ev["client"] = std::move(client);
  ev["duration_ms"] = durationMs;
  ev["event_type"] = "helper_health";
  // The event reuses general field names: model carries the architecture, provider the operating
  // system, and route_priority the detail text.
  ev["model"] = platform::archName();
  ev["provider"] = platform::osName();
  ev["reason"] = reason;
  ev["route_priority"] = std::string(cutUTF8(base::trimSpace(detail), kRoutePriorityBytes));
  ev["source"] = source;
  ev["threshold_ms"] = thresholdMs;
  return base::dumpJsonSorted(ev);
}

// The task captures copies, because the strings behind the reference parameters may be gone by the
// time it runs.
HelperHealthPoster helperHealthEventPoster = [](const std::string& source, const std::string& reason,
                                                const std::string& detail, int64_t durationMs, int64_t thresholdMs) {
  auto key = mcp::readSavedKavrinoStudioAPIKey();
  if (!key || base::trimSpace(*key).empty()) return;
  // Status and failure are ignored: a health report never fails anything.
  base::startDetachedOrLog("[WS]", "health report", [key = *key, source, reason, detail, durationMs, thresholdMs] {
    (void)mcp::postSiteAnalyticsEvent(key, helperHealthEventJSON(source, reason, detail, durationMs, thresholdMs));
  });
};

}  // namespace kavrino::agentenv
