// One process-wide timer task for short callbacks at a point in time (context deadlines,
// throttles). Callbacks must be quick and must not block: they run on the timer task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kavrino::base {

using TimerId = uint64_t;

TimerId scheduleAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);
// Returns true when the callback was removed before it ran.
bool cancelTimer(TimerId id);

}  // namespace kavrino::base
