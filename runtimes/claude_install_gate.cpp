/*
 * Decides whether the managed executable may be launched, and provides the lock and file moves
 * used when installing it. Two marks in memory, each a path under its own lock, say that the
 * startup check is pending or that recovery is required; a journal file beside the executable and
 * a lock file shared between processes supply the rest. startClaudeStartupRecovery sets the
 * pending mark, runs the recovery on a detached thread and turns its failure into the second mark.
 * managedClaudeInstallUnavailableError combines all of these into the one answer that lookups use.
 */
#include "runtimes/claude_install_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/thread.h"
#include "runtimes/claude_discovery.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(25);

// Added to the recovery limit to get the longest hold on launches. Atomic because the setter takes
// no lock.
std::atomic<int64_t> gHoldGraceMs{15000};

// There is one slot, so starting a check for another path replaces the mark. Lookups take this
// lock shared and so do not block each other.
std::shared_mutex claudeStartupRecoveryMu;
std::string claudeStartupRecoveryPath;  // guarded by claudeStartupRecoveryMu

// Guards the path and its error as a pair, so a reader cannot see one without the other.
std::shared_mutex claudeRecoveryRequiredMu;
std::string claudeRecoveryRequiredPath;                 // guarded by claudeRecoveryRequiredMu
std::optional<base::Error> claudeRecoveryRequiredErr;  // guarded by claudeRecoveryRequiredMu

// Brings paths to one form before they are stored or compared. Blank input stays empty, which
// sameManagedClaudePath takes as no path.
std::string cleanManaged(const std::string& p) {
  std::string_view t = base::trimSpace(p);
  if (t.empty()) return "";
  return base::cleanPath(t);
}

}  // namespace

const base::Error& errManagedClaudeInstallLocked() {
  static const base::Error e("managed Claude install lock is held by another process", "claude_install_locked");
  return e;
}

bool isManagedClaudeInstallLocked(const base::Error& err) { return err.is(errManagedClaudeInstallLocked()); }

// Two empty paths do not match. A cleared mark is an empty string, so without this rule a blank
// query would appear to be blocked.
bool sameManagedClaudePath(const std::string& a, const std::string& b) {
  std::string ca = cleanManaged(a), cb = cleanManaged(b);
  return !ca.empty() && ca == cb;
}

std::chrono::milliseconds claudeStartupRecoveryLimit() {
  static const std::chrono::milliseconds value = [] {
    std::string v = base::env::trimmed("KAVRINO_CLAUDE_STARTUP_RECOVERY_LIMIT_FOR_TESTING");
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The value must be a positive number with nothing after it; otherwise the limit is 30
    // seconds.
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::milliseconds(30000);
  }();
  return value;
}

void setClaudeStartupHoldGraceForTesting(std::chrono::milliseconds grace) { gHoldGraceMs = grace.count(); }

void clearClaudeStartupRecoveryPending(const std::string& path) {
  std::unique_lock lock(claudeStartupRecoveryMu);
  // The path is compared so that a check ending late does not lift the mark of a different path
  // set since.
  if (sameManagedClaudePath(claudeStartupRecoveryPath, path)) claudeStartupRecoveryPath.clear();
}

std::optional<base::Error> claudeStartupRecoveryPendingError(const std::string& path) {
  std::shared_lock lock(claudeStartupRecoveryMu);
  if (sameManagedClaudePath(claudeStartupRecoveryPath, path)) {
    return base::Error("managed Claude Code is still finishing its startup check. Try again shortly");
  }
  return std::nullopt;
}

// A blank path or an error without text is ignored and leaves an earlier mark in place.
void setClaudeManagedBinaryRecoveryRequired(const std::string& path, const base::Error& err) {
  std::string clean = cleanManaged(path);
  if (clean.empty() || err.text().empty()) return;
  {
    std::unique_lock lock(claudeRecoveryRequiredMu);
    claudeRecoveryRequiredPath = clean;
    claudeRecoveryRequiredErr = err;
  }
  // Called after the lock above is released. A lookup holds the cache mutex while it asks for that
  // lock, so holding it here while waiting for the cache mutex could deadlock.
  InvalidateClaudeBinaryCache();
}

void clearClaudeManagedBinaryRecoveryRequired(const std::string& path) {
  std::unique_lock lock(claudeRecoveryRequiredMu);
  if (sameManagedClaudePath(claudeRecoveryRequiredPath, path)) {
    claudeRecoveryRequiredPath.clear();
    claudeRecoveryRequiredErr.reset();
  }
}

// Gives the stored error as it was set; managedClaudeRecoveryRequiredError words it for the user.
std::optional<base::Error> claudeManagedBinaryRecoveryError(const std::string& path) {
  std::shared_lock lock(claudeRecoveryRequiredMu);
  if (sameManagedClaudePath(claudeRecoveryRequiredPath, path)) return claudeRecoveryRequiredErr;
  return std::nullopt;
}

std::optional<base::Error> managedClaudeRecoveryRequiredError(const std::string& path) {
  auto err = claudeManagedBinaryRecoveryError(path);
  if (!err) return std::nullopt;
  // A lock held elsewhere is expected to pass, so the user is told to wait; other errors ask for a
  // reinstall.
  if (isManagedClaudeInstallLocked(*err)) {
    return base::Error(
        "managed Claude Code installation or recovery is still running in another Kavrino process. Try again shortly");
  }
  return base::Error(fmt::format(
      "managed Claude Code installation requires recovery: {}. Reinstall Claude Code from Settings before trying again",
      err->text()));
}

// Returns nothing when a launch may go ahead. The pending mark comes first, then the journal on
// disk, then the stored error, so passing states are reported before a lasting one.
std::optional<base::Error> managedClaudeInstallUnavailableError(const std::string& path) {
  if (auto pending = claudeStartupRecoveryPendingError(path)) return pending;
  // For /x/claude this is /x/claude.reinstall-state.json. Its mere presence blocks launches,
  // whatever it contains.
  std::string journal = path + ".reinstall-state.json";
  struct stat st;
  if (::stat(journal.c_str(), &st) == 0) {
    return base::Error("managed Claude Code installation recovery is in progress. Try again shortly");
  } else if (errno != ENOENT) {
    // Only ENOENT proves that there is no journal. With any other failure, such as a denied
    // permission, the state is unknown and the launch is refused.
    return base::Error(fmt::format("cannot inspect managed Claude Code recovery state: {}",
                                   base::errnoError("stat " + journal, errno).text()));
  }
  // The other process does not tell us when it is done, so a stored lock conflict is checked
  // against the lock itself. Other stored errors remain until they are cleared or replaced.
  if (auto stored = claudeManagedBinaryRecoveryError(path); stored && isManagedClaudeInstallLocked(*stored)) {
    auto held = isClaudeInstallFileLockHeld(path);
    if (!held) {
      return base::Error(fmt::format("cannot inspect managed Claude Code install lock: {}", held.error().text()));
    }
    if (!*held) {
      // The lock is free, so the reason for the mark is gone. Clearing it spares later lookups
      // this test.
      clearClaudeManagedBinaryRecoveryRequired(path);
      return std::nullopt;
    }
  }
  return managedClaudeRecoveryRequiredError(path);
}

// Returns at once. The event fires when the recovery ends, cannot be started or outlasts the hold,
// so it does not by itself mean success.
std::shared_ptr<base::OneShotEvent> startClaudeStartupRecovery(const std::string& path, std::chrono::milliseconds limit,
                                                               ClaudeStartupRecovery recovery) {
  auto done = std::make_shared<base::OneShotEvent>();
  // Shared because finish is copied into both the timer and the thread. Whichever gets there first
  // does the work, and the other call does nothing.
  auto finished = std::make_shared<std::once_flag>();
  auto finish = [done, finished, path] {
    std::call_once(*finished, [&] {
      // Cleared before the event fires, so a waiter that wakes no longer finds the pending mark.
      clearClaudeStartupRecoveryPending(path);
      // Launches refused with "still finishing its startup check" may go ahead from here.
      KLOG("[SETUP] Claude install startup check finished; managed Claude launches may go ahead");
      done->fire();
    });
  };
  {
    std::unique_lock lock(claudeStartupRecoveryMu);
    // Set before the thread starts, so no launch can slip in between this call and the start of
    // the recovery.
    claudeStartupRecoveryPath = cleanManaged(path);
  }
  // By default 30 s + 15 s = 45 s. The context ends at 30 s; the rest gives the recovery time to
  // notice and return.
  auto hold = limit + std::chrono::milliseconds(gHoldGraceMs.load());
  base::TimerId timer = base::scheduleAt(std::chrono::steady_clock::now() + hold, [finish, hold] {
    KLOG("[SETUP] Claude install startup check still running after {}; no longer holding managed Claude launches",
         base::goDuration(hold));
    // Lifts the pending mark only. The recovery keeps running, and a journal on disk still blocks
    // launches.
    finish();
  });
  auto started = base::startDetached("the Claude install startup check", [path, limit, recovery = std::move(recovery),
                                                                          finish, timer] {
    auto ctx = base::Context::withTimeout(base::Context::background(), limit);
    try {
      auto st = recovery(ctx);
      if (!st) {
        // Stored before finish() clears the pending mark, so there is no moment between the two at
        // which a failed install looks ready.
        setClaudeManagedBinaryRecoveryRequired(path, st.error());
        if (isManagedClaudeInstallLocked(st.error())) {
          KLOG("[SETUP] Managed Claude install recovery is active in another Kavrino process; managed Claude launches "
               "will retry after it finishes: {}",
               st.error().text());
        } else {
          KLOG("[SETUP] Interrupted Claude install recovery failed; managed Claude launches are disabled until repair: {}",
               st.error().text());
        }
      }
    } catch (const std::exception& e) {
      // Caught here so that the timer is still cancelled and finish() still runs; otherwise
      // waiters would depend on the timer.
      KLOG("[SETUP] Claude install startup check panicked (ignored): {}", e.what());
    } catch (...) {
      KLOG("[SETUP] Claude install startup check panicked (ignored): unknown exception");
    }
    ctx->cancel();
    base::cancelTimer(timer);
    finish();
  });
  if (!started) {
    // Unchecked, the managed install is treated as one that needs repair.
    KLOG("[SETUP] Interrupted Claude install recovery could not run; managed Claude launches are disabled until repair: {}",
         started.error().text());
    setClaudeManagedBinaryRecoveryRequired(path, started.error());
    // The thread's own clean-up will not run in this case, so the timer and the event are settled
    // here.
    base::cancelTimer(timer);
    finish();
  }
  return done;
}

// Lies beside the executable, so replacing the executable does not replace the lock: /x/claude
// gives /x/.claude-install.lock.
std::string claudeInstallLockPath(const std::string& path) { return base::joinPath(base::dirName(path), ".claude-install.lock"); }

base::Result<base::FileLock> acquireClaudeInstallFileLock(const base::ContextPtr& ctx, const std::string& path) {
  // Checked before the folder is made, so a call whose context has already ended leaves nothing on
  // disk.
  if (ctx && ctx->done()) return base::fail(*ctx->err());
  if (auto st = base::makeDirs(base::dirName(path), 0755); !st) {
    return base::fail(base::wrap(st.error(), "create managed Claude directory for install lock"));
  }
  // The context is the only limit: FileLock's own wait is set past any deadline we use.
  auto lock = base::FileLock::acquire(ctx, claudeInstallLockPath(path), std::chrono::hours(24 * 365), kLockPoll);
  if (lock) return lock;
  const base::Error& err = lock.error();
  // A context that ends during the wait is reported as a lock conflict with the context's error
  // wrapped inside, unlike the check at the top, which returns that error plain.
  if (ctx && ctx->done()) {
    base::Error out = base::wrap(*ctx->err(), errManagedClaudeInstallLocked().message());
    out.withKind(errManagedClaudeInstallLocked().kind());
    return base::fail(out);
  }
  if (err.hasKind("busy")) {
    base::Error out = base::wrap(err, errManagedClaudeInstallLocked().message());
    out.withKind(errManagedClaudeInstallLocked().kind());
    return base::fail(out);
  }
  if (err.message().rfind("open lock", 0) == 0) return base::fail(base::wrap(err, "open managed Claude install lock"));
  return base::fail(base::wrap(err, "lock managed Claude install"));
}

void releaseClaudeInstallFileLock(base::FileLock& lock) { lock.release(); }

// Finds out by taking the lock without waiting and giving it back. The answer holds only for that
// moment, as another process may take the lock right after.
base::Result<bool> isClaudeInstallFileLockHeld(const std::string& path) {
  auto lock = base::FileLock::tryAcquire(claudeInstallLockPath(path));
  if (lock) {
    lock->release();
    return false;
  }
  if (lock.error().hasKind("busy")) return true;
  return base::fail(lock.error());
}

// A rename is recorded in the folder, so the folder itself must be synced for the new name to
// survive a power loss.
base::Status syncClaudeInstallDirectory(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::wrap(base::errnoError("open " + folder, errno), "open Claude install directory for sync"));
  int rc = ::fsync(fd);
  // Saved because close() may change errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(base::wrap(base::errnoError("fsync " + folder, err), "sync Claude install directory"));
  return {};
}

// rename replaces an existing target in one step and works only within one file system. An error
// from the sync comes after the move, so a failure does not prove that the file is still at its
// old place.
base::Status moveClaudeInstallFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::fail(base::errnoError("rename " + from + " " + to, errno));
  }
  return syncClaudeInstallDirectory(base::dirName(to));
}

}  // namespace kavrino::runtimes
