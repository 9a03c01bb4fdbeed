// The server's debug log: "kavrino-debug.log" in the user data folder (or the working
// folder when none is set), rotated to ".old" when larger than 5 MiB: at start, and while
// running once it grows past that.
#pragma once

#include "base/error.h"

namespace kavrino::server {

// Returns an open descriptor for appending.
base::Result<int> openDebugLogFile();
// Rotates the debug log the same way whenever it grows past the limit while running.
void rotateDebugLogWhileRunning();

}  // namespace kavrino::server
