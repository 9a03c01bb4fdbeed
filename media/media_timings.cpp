/*
 * Builds the timings on the first call, from the defaults and an optional JSON object in the
 * environment, and hands each caller the same constant object.
 */
#include "media/media_timings.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"

namespace kavrino::media {

const MediaTimings& mediaTimings() {
  static const MediaTimings timings = [] {
    MediaTimings t;
    auto doc = base::parseJson(base::env::trimmed("KAVRINO_MEDIA_TIMINGS_FOR_TESTING"));
    // Without a JSON object the defaults stand.
    if (!doc || !doc->is_object()) return t;
    auto set = [&](const char* k, std::chrono::milliseconds& into) { base::setPositiveMillis(*doc, k, into); };
    set("heartbeatMs", t.lockHeartbeat);
    set("staleMs", t.lockStale);
    set("downloadMs", t.downloadBudget);
    set("pollMs", t.poll);
    set("requestMs", t.requestEvery);
    return t;
  }();
  return timings;
}

}  // namespace kavrino::media
