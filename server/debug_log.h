// The server's debug log: "kavrino-debug.log" in the user data folder (or the working
// folder when none is set), mode 0600, rotated to ".old" when larger than 5 MiB: at start, and by
// the logger whenever it grows past that while running.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace kavrino::server {

inline constexpr size_t kDebugLogRotateAbove = 5 * 1024 * 1024;
// The log and its ".old" copy are readable by this user only.
inline constexpr unsigned kDebugLogMode = 0600;

// Sets the user data folder (when it exists and is this user's) to 0700: the files in it
// (the log, the token, chats) rely on it, and a folder made by hand or by an older build
// may be open to every account.
void tightenUserDataDir();
// Returns an open descriptor for appending; logs nothing.
base::Result<int> openDebugLogFile();
// Rotates the debug log the same way whenever it grows past the limit while running.
void rotateDebugLogWhileRunning();

}  // namespace kavrino::server
