// The lock that serialises every change to the published files of the managed Codex
// runtime and to its launch copies: installs publishing, launch copies being staged or
// removed, damaged files being deleted. A flock(2) on a file beside the executable, so it
// holds between processes as between tasks of one process (every acquisition opens the
// file anew). Lock order: taken before the executable-path cache lock, never after.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"

namespace kavrino::runtimes {

// <folder of P>/.runtime-copy.lock
std::string codexRuntimeCopyLockPath(const std::string& P);

// Waits up to maxWait (kind "busy" after) or until ctx ends.
base::Result<base::FileLock> codexRuntimeCopyLock(const base::ContextPtr& ctx, const std::string& P,
                                                  std::chrono::milliseconds maxWait);
// One attempt, for clean-ups that never wait (kind "busy" when held).
base::Result<base::FileLock> tryCodexRuntimeCopyLock(const std::string& P);

}  // namespace kavrino::runtimes
