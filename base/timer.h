// One process-wide timer task for short callbacks at a point in time (context deadlines,
// throttles). Callbacks must be quick and must not block: they run on the timer task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kavrino::base {

using TimerId = uint64_t;

TimerId scheduleAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);
// Returns true when the callback was removed before it ran.
bool cancelTimer(TimerId id);

// startDetachedOrLog (base/thread.h) for a caller that must answer at once: the timer task
// starts the thread, so the caller pays a wake-up instead of a thread start (a stack
// mapping and a clone, hundreds of microseconds). The work counts as running for
// waitForDetachedThreads from this call on, so an exit in between still waits for it.
// When no thread can start, the failure is logged with the area tag and onRefused runs:
// on the timer task, or on the caller when the timer task itself cannot run.
void startDetachedFromTimerTaskOrLog(std::string_view area, std::string_view what, std::function<void()> fn,
                                     std::function<void()> onRefused = {});

}  // namespace kavrino::base
