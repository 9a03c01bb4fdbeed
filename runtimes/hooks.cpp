#include "runtimes/hooks.h"

namespace kavrino::runtimes {

Hooks& hooks() {
  static Hooks h = [] {
    Hooks d;
    d.stopCodexLaunchWarmup = [](std::chrono::milliseconds) { return true; };
    return d;
  }();
  return h;
}

}  // namespace kavrino::runtimes
