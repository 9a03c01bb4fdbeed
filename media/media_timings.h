// The long waits of the media tools. KAVRINO_MEDIA_TIMINGS_FOR_TESTING, a JSON object of
// milliseconds ({"heartbeatMs","staleMs","downloadMs","pollMs","requestMs"}), shortens
// them in end-to-end tests; it is read once. Every timer reads base::clock().
#pragma once

#include <chrono>

namespace kavrino::media {

struct MediaTimings {
  std::chrono::milliseconds lockHeartbeat{20000};  // the install lock's mtime refresh
  std::chrono::milliseconds lockStale{120000};     // an older lock's owner is gone
  std::chrono::milliseconds downloadBudget{600000};
  std::chrono::milliseconds poll{1000};            // waiting callers and the progress relay
  std::chrono::milliseconds requestEvery{5000};    // a waiting caller asks again
};

const MediaTimings& mediaTimings();

}  // namespace kavrino::media
