#include "base/thread.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/log.h"

namespace kavrino::base {

namespace {
std::atomic<int> refusalsForTesting{0};
std::mutex detachedMu;
std::map<std::string, int, std::less<>> detachedRunning;  // guarded by detachedMu
}  // namespace

namespace detail {

bool threadStartRefusedForTesting() {
  int n = refusalsForTesting.load(std::memory_order_relaxed);
  while (n > 0) {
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
  std::lock_guard lock(detachedMu);
  auto it = detachedRunning.find(what);
  if (it == detachedRunning.end()) it = detachedRunning.emplace(std::string(what), 0).first;
  ++it->second;
}

void detachedThreadEnded(std::string_view what) {
  std::lock_guard lock(detachedMu);
  auto it = detachedRunning.find(what);
  if (it != detachedRunning.end() && --it->second == 0) detachedRunning.erase(it);
}

}  // namespace detail

std::vector<std::string> waitForDetachedThreads(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(detachedMu);
      if (detachedRunning.empty() || std::chrono::steady_clock::now() >= deadline) {
        std::vector<std::string> left;
        for (const auto& [what, n] : detachedRunning) left.push_back(n == 1 ? what : fmt::format("{} ({})", what, n));
        return left;
      }
    }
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
