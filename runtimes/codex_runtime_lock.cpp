/*
 * Maps the executable's path to one lock file in its folder and takes that lock, either with a
 * bounded wait or in a single attempt.
 */
#include "runtimes/codex_runtime_lock.h"

#include "base/path.h"

namespace kavrino::runtimes {

std::string codexRuntimeCopyLockPath(const std::string& P) { return base::joinPath(base::dirName(P), ".runtime-copy.lock"); }

base::Result<base::FileLock> codexRuntimeCopyLock(const base::ContextPtr& ctx, const std::string& P,
                                                  std::chrono::milliseconds maxWait) {
  // A held lock is tried again every 20 ms.
  return base::FileLock::acquire(ctx, codexRuntimeCopyLockPath(P), maxWait, std::chrono::milliseconds(20));
}

base::Result<base::FileLock> tryCodexRuntimeCopyLock(const std::string& P) {
  return base::FileLock::tryAcquire(codexRuntimeCopyLockPath(P));
}

}  // namespace kavrino::runtimes
