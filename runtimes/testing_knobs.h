// Test-only time limits from the environment, read once by each caller's static.
#pragma once

#include <chrono>
#include <string_view>

namespace kavrino::runtimes {

// The variable's value as a positive whole number of milliseconds, else fallback.
std::chrono::milliseconds millisecondsFromEnvOr(std::string_view name, std::chrono::milliseconds fallback);

}  // namespace kavrino::runtimes
