/*
 * Holds the process-wide state behind the thread templates: how many coming starts are to be
 * refused, and which detached threads still run, counted by name. A detached start is counted
 * before its thread exists and uncounted by that thread at its end, or by the caller if the start
 * failed.
 */
#include "base/thread.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/log.h"

namespace kavrino::base {

namespace {
std::atomic<int> refusalsForTesting{0};
// Never destroyed: detached threads end while exit destroys statics.
struct DetachedRegistry {
  std::mutex mu;
  std::map<std::string, int, std::less<>> running;  // guarded by mu
};
DetachedRegistry& detached() {
  static auto* registry = new DetachedRegistry;
  return *registry;
}
}  // namespace

namespace detail {

bool threadStartRefusedForTesting() {
  int n = refusalsForTesting.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads n, so concurrent starts each use up one refusal and the count
    // never drops below zero.
    if (refusalsForTesting.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

Error threadStartError(std::string_view what, int err, std::string_view cause) {
  Error e(fmt::format("start {}: {}", what, cause), "thread");
  e.withErrno(err);
  return e;
}

void detachedThreadStarting(std::string_view what) {
  DetachedRegistry& d = detached();
  std::lock_guard lock(d.mu);
  auto it = d.running.find(what);
  if (it == d.running.end()) it = d.running.emplace(std::string(what), 0).first;
  ++it->second;
}

void detachedThreadEnded(std::string_view what) {
  DetachedRegistry& d = detached();
  std::lock_guard lock(d.mu);
  auto it = d.running.find(what);
  // Dropping a name at zero lets an empty map mean that nothing runs.
  if (it != d.running.end() && --it->second == 0) d.running.erase(it);
}

}  // namespace detail

std::vector<std::string> waitForDetachedThreads(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      DetachedRegistry& d = detached();
      std::lock_guard lock(d.mu);
      // The map is looked at before the first sleep, so a limit of 0 still gives a correct
      // snapshot.
      if (d.running.empty() || std::chrono::steady_clock::now() >= deadline) {
        std::vector<std::string> left;
        for (const auto& [what, n] : d.running) left.push_back(n == 1 ? what : fmt::format("{} ({})", what, n));
        return left;
      }
    }
    // Sleeps with the lock released, because ending threads need it to uncount themselves.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void logThreadStartFailure(std::string_view area, const Error& err) {
  if (area.empty()) {
    KLOG("Warning: {}", err.text());
  } else {
    KLOG("{} Warning: {}", area, err.text());
  }
}

void failThreadStartsForTesting(int n) { refusalsForTesting.store(n); }

}  // namespace kavrino::base
