#include "base/thread.h"

#include <fmt/format.h>

#include "base/log.h"

namespace kavrino::base {

namespace {
std::atomic<int> refusalsForTesting{0};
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

}  // namespace detail

void logThreadStartFailure(std::string_view area, const Error& err) {
  if (area.empty()) {
    KLOG("Warning: {}", err.text());
  } else {
    KLOG("{} Warning: {}", area, err.text());
  }
}

void failThreadStartsForTesting(int n) { refusalsForTesting.store(n); }

}  // namespace kavrino::base
