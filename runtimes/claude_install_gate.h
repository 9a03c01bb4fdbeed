// Keeps Claude Code launches away from a managed executable that is being installed or
// repaired, or whose interrupted install could not be repaired, and makes installs and
// recoveries exclusive across the processes that share one user data folder.
//
// Lock order: the install file lock, then claudeLaunchLock() for writing (installers);
// launches hold claudeLaunchLock() for reading, then the discovery's cache lock, then the
// two gate locks below (never both at once). The lock probe runs with neither held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "base/sync.h"

namespace kavrino::runtimes {

// Wrapped by every failure to get the install lock because another holder has it.
const base::Error& errManagedClaudeInstallLocked();
bool isManagedClaudeInstallLocked(const base::Error& err);

// Both trimmed and lexically cleaned, then byte-equal; a blank path matches nothing.
bool sameManagedClaudePath(const std::string& a, const std::string& b);

// Runs `recovery` once on a task of its own with a deadline of `limit`, holding launches
// of `path` back meanwhile, for at most limit + 15 s. The event fires when the hold ends.
using ClaudeStartupRecovery = std::function<base::Status(const base::ContextPtr&)>;
std::shared_ptr<base::OneShotEvent> startClaudeStartupRecovery(const std::string& path, std::chrono::milliseconds limit,
                                                               ClaudeStartupRecovery recovery);
void clearClaudeStartupRecoveryPending(const std::string& path);
std::optional<base::Error> claudeStartupRecoveryPendingError(const std::string& path);

// The one remembered failed start-up recovery (memory only). Setting it empties the
// executable cache of the discovery.
void setClaudeManagedBinaryRecoveryRequired(const std::string& path, const base::Error& err);
void clearClaudeManagedBinaryRecoveryRequired(const std::string& path);
std::optional<base::Error> claudeManagedBinaryRecoveryError(const std::string& path);
std::optional<base::Error> managedClaudeRecoveryRequiredError(const std::string& path);

// The gate: no error means the managed path may be launched.
std::optional<base::Error> managedClaudeInstallUnavailableError(const std::string& path);

// ".claude-install.lock" beside the managed executable.
std::string claudeInstallLockPath(const std::string& path);
// flock(2) on a descriptor opened O_CLOEXEC|O_NOFOLLOW, 0600, polled every 25 ms until
// ctx ends: then an error wrapping errManagedClaudeInstallLocked and the context's error.
// An already ended ctx gives its own error, and nothing is created.
base::Result<base::FileLock> acquireClaudeInstallFileLock(const base::ContextPtr& ctx, const std::string& path);
void releaseClaudeInstallFileLock(base::FileLock& lock);
// Whether another open file holds the lock now.
base::Result<bool> isClaudeInstallFileLockHeld(const std::string& path);

// rename(2), then the destination folder is flushed: the new name is on disk on return.
base::Status moveClaudeInstallFile(const std::string& from, const std::string& to);
base::Status syncClaudeInstallDirectory(const std::string& folder);

// The start-up recovery's limit: 30 s, or KAVRINO_CLAUDE_STARTUP_RECOVERY_LIMIT_FOR_TESTING
// (milliseconds), read once.
std::chrono::milliseconds claudeStartupRecoveryLimit();

// Test seam: the hold added to the limit (15 s).
void setClaudeStartupHoldGraceForTesting(std::chrono::milliseconds grace);

}  // namespace kavrino::runtimes
