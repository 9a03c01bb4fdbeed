// Removes stale launch copies of the managed Codex runtime (USERDATA/codex/runtime/*):
// once in the background 90 s after start (retried twice, 30 s apart, while a launch is
// staging), and once at shutdown with a 3 s budget, where the current copy goes too.
//
// Only folders positively recognised as launch copies are touched (name pattern, regular
// files of known names, the marker), only along real folders inside the user data folder,
// only when unchanged since the cutoff (24 h; 60 s at shutdown) and run by no process. A
// copy is moved aside under codexRuntimeCopyLock (tried, never waited for) before it is
// deleted; a deletion that fails half-way leaves a marked ".remnant-<pid>" folder that a
// later run finishes. One cleaner at a time across processes (flock on .cleanup.lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <sys/types.h>
#include <string>
#include <utility>

#include "base/error.h"

namespace kavrino::runtimes {

struct codexRuntimeCleanupResult {
  std::string skipped;
  int64_t candidates = 0;
  int64_t removed = 0;
  int64_t kept_current = 0;
  int64_t kept_in_use = 0;
  int64_t kept_recent = 0;
  int64_t kept_unknown = 0;
  int64_t remnants = 0;
  int64_t remnants_done = 0;
  int64_t failed = 0;
  bool budget_expired = false;
  int64_t bytes_freed = 0;

  std::string summary() const;
};

// Starts the background task once per process, unless KAVRINO_CODEX_RUNTIME_CLEANUP
// (trimmed) is "0". KAVRINO_CODEX_CLEANUP_START_DELAY_FOR_TESTING (milliseconds, read
// once) replaces the 90 s start delay and the 30 s pause between runs.
void startCodexRuntimeCleanup();
bool codexRuntimeCleanupEnabled();
// The shutdown run: stops the launch warm-up (at most 3 s), then cleans with the short
// rules; copies are left to the next start when the warm-up does not stop.
void cleanupCodexRuntimeCopies();
codexRuntimeCleanupResult runCodexRuntimeCleanup(bool shutdown);

// Set once by the shutdown run; a background run moves nothing after it.
bool codexRuntimeShuttingDown();

// Empty when root may be cleaned, else "no_userdata", "outside_userdata" or "redirected".
std::string codexRuntimeRootUnsafe(const std::string& root);
bool codexRuntimeIsPlainDir(const std::string& path);
bool codexRuntimeCopyIdentified(const std::string& folder);
bool codexRuntimeMarkerValid(const std::string& path);
bool codexRuntimeCopyChangedSince(const std::string& folder, std::chrono::system_clock::time_point cutoff);
// (in use, known): a process other than this one runs one of the folder's files (same
// device and inode, read through /proc/<pid>/exe); known is false when the process list
// could not be read.
std::pair<bool, bool> codexRuntimeCopyInUse(const std::string& folder);
struct codexRuntimeTreeRemoval {
  int64_t bytesFreed = 0;
  bool removedSomething = false;
  base::Status status;
};
codexRuntimeTreeRemoval removeCodexRuntimeCopyTree(const std::string& folder);
// (device, inode) of the executable of every process this user may inspect, but this one.
base::Result<std::set<std::pair<dev_t, ino_t>>> codexRunningExecutables();

// Replaceable for tests: the removal of one file (default unlink).
extern std::function<base::Status(const std::string& path)> codexCleanupRemoveFile;

}  // namespace kavrino::runtimes
