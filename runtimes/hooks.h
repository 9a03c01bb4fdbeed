// Seams from runtimes/ to the modules above it. Each is a process-wide function variable
// whose default describes "not present"; the server sets them at start-up (wiring.cpp)
// and tests swap them.
#pragma once

#include <chrono>
#include <functional>

namespace kavrino::runtimes {

struct Hooks {
  // Stops the Codex engine's launch warm-up, waiting at most the given time: true when
  // none runs (any more). Default: true, no warm-up running.
  std::function<bool(std::chrono::milliseconds longestWait)> stopCodexLaunchWarmup;
};

Hooks& hooks();

}  // namespace kavrino::runtimes
