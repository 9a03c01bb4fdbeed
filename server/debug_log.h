// The server's debug log: "kavrino-debug.log" in the user data folder (or the working
// folder when none is set), rotated once at start to ".old" when larger than 5 MiB.
#pragma once

#include "base/error.h"

namespace kavrino::server {

// Returns an open descriptor for appending.
base::Result<int> openDebugLogFile();

}  // namespace kavrino::server
