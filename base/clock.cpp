/*
 * Supplies the process-wide clock through an atomic pointer, so a test can swap it with one store.
 * ManualClock adds one atomic offset to two fixed start times, which keeps steady and wall time
 * moving by the same amount.
 */
#include "base/clock.h"

#include <atomic>

namespace kavrino::base {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};

const RealClock kRealClock;
std::atomic<const Clock*> gClock{&kRealClock};

// Taken during static initialisation, before main.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

const Clock& clock() { return *gClock.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in clock(), so a thread that sees the new pointer
// also sees the finished object behind it.
void setClockForTesting(const Clock* c) { gClock.store(c != nullptr ? c : &kRealClock, std::memory_order_release); }

ManualClock::ManualClock() : steadyBase_(std::chrono::steady_clock::now()), wallBase_(std::chrono::system_clock::now()) {}
std::chrono::steady_clock::time_point ManualClock::steadyNow() const {
  return steadyBase_ + std::chrono::nanoseconds(offsetNs_.load());
}
std::chrono::system_clock::time_point ManualClock::wallNow() const {
  // The system clock's tick may be coarser than a nanosecond, so the offset needs an explicit
  // cast.
  return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(offsetNs_.load()));
}
void ManualClock::advance(std::chrono::nanoseconds d) { offsetNs_ += d.count(); }

std::chrono::steady_clock::time_point processStartTime() { return kProcessStart; }

}  // namespace kavrino::base
