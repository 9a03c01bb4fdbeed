// Wall-clock milliseconds since the Unix epoch, as the script records store them.
#pragma once

#include <chrono>
#include <cstdint>

namespace kavrino::sourcecontrol {

inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kavrino::sourcecontrol
