// The server's debug log: "kavrino-debug.log" in the user data folder (or the working
// folder when none is set), rotated to ".old" when larger than 5 MiB: at start, and by
// the logger whenever it grows past that while running.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace kavrino::server {

inline constexpr size_t kDebugLogRotateAbove = 5 * 1024 * 1024;

// Returns an open descriptor for appending; logs nothing.
base::Result<int> openDebugLogFile();
// Rotates the debug log the same way whenever it grows past the limit while running.
void rotateDebugLogWhileRunning();

}  // namespace kavrino::server
