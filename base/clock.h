// An injectable clock. Long timers (watches, evictions, caches) read time through it so
// tests can move time instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kavrino::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The process-wide clock; the real one unless a test replaced it.
const Clock& clock();
// Replaces the process-wide clock; nullptr restores the real one. The caller keeps the
// clock alive while it is installed.
void setClockForTesting(const Clock* c);

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point steadyNow() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  const std::chrono::steady_clock::time_point steadyBase_;
  const std::chrono::system_clock::time_point wallBase_;
  std::atomic<int64_t> offsetNs_{0};
};

// When the process started; uptime is measured from here.
std::chrono::steady_clock::time_point processStartTime();

}  // namespace kavrino::base
