/*
 * Reads a time limit from the environment, falling back on unusable input.
 */
#include "runtimes/testing_knobs.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "base/env.h"

namespace kavrino::runtimes {

std::chrono::milliseconds millisecondsFromEnvOr(std::string_view name, std::chrono::milliseconds fallback) {
  std::string v = base::env::trimmed(name);
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // "250" gives 250 ms; "250ms", "0", "-5" and a number too large for int64_t give fallback.
  if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && ms > 0) return std::chrono::milliseconds(ms);
  return fallback;
}

}  // namespace kavrino::runtimes
