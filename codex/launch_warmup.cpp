/*
 * Prepares the managed Codex runtime in one detached task, so that a later launch finds the work
 * done. The start call claims the running flag, and its task waits for the feature switch,
 * verifies the executable and then stages the copies. A stop raises one signal and waits on
 * another, which the task raises after it has cleared the shared state. A step that fails ends the
 * warm-up without repairing anything, because the launch does the same work itself.
 */
#include "codex/launch_warmup.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/first_output_switch.h"
#include "extensions/host_files.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_launch_copy.h"
#include "runtimes/codex_pair.h"
#include "runtimes/codex_runtime_cleanup.h"
#include "runtimes/codex_runtime_lock.h"

namespace kavrino::codex {
namespace {

using namespace std::chrono_literals;

constexpr auto kSwitchWait = 5s;
// A launch or install holding the copy lock finishes its own copy; the warm-up is only
// a head start, so it waits no longer than a launch would.
constexpr auto kCopyLockWait = 2min;

std::atomic<bool> gCodexUsedNoted{false};

std::mutex gWarmupMu;
bool gWarmupRunning = false;        // guarded by gWarmupMu
// Both contexts serve as one-shot signals: cancel() raises one, and done() or waitFor() observes
// it.
base::ContextPtr gWarmupStop;       // guarded by gWarmupMu
base::ContextPtr gWarmupDone;       // guarded by gWarmupMu

codexWarmupRuntime defaultOps() {
  codexWarmupRuntime ops;
  ops.findBinary = [] { return runtimes::FindCodexBinary(); };
  ops.managedBinaryPath = [] { return runtimes::managedCodexBinaryPath(); };
  ops.integrity = [](const std::string& p) { return runtimes::codexManagedRuntimeIntegrity(p); };
  ops.installedComplete = [](const std::string& p) { return runtimes::codexInstalledRuntimeComplete(p); };
  ops.pairVerdict = [](const std::string& p) { return runtimes::codexRuntimePairVerdict(p); };
  ops.copyDir = [](const std::string& p) { return runtimes::codexRuntimeCopyDir(p); };
  ops.copyFile = [](const std::string& s, const std::string& d) { return runtimes::copyCodexRuntimeFile(s, d); };
  return ops;
}

}  // namespace

// Parts of a millisecond are cut off, so a step of 40.9 ms is written as 40. The next step counts
// from the same clock reading that ended this one, which leaves no gap between them.
void codexLaunchStepTimer::mark(const std::string& step) {
  auto now = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
  steps_ += (steps_.empty() ? "" : " ") + step + "=" + std::to_string(ms);
  last_ = now;
}

void codexLaunchStepTimer::log() const { KLOG("[CODEX][LAUNCH] steps_ms {}", steps_); }

// No lock guards this table, so tests must put their replacements in place before a warm-up task
// can read it.
codexWarmupRuntime& codexWarmupRuntimeOps() {
  static codexWarmupRuntime ops = defaultOps();
  return ops;
}

void resetCodexWarmupRuntimeOpsForTesting() { codexWarmupRuntimeOps() = defaultOps(); }
void resetCodexUsedNoteForTesting() { gCodexUsedNoted = false; }

std::string codexUsedMarkerPath() {
  std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (userData.empty()) return "";
  return base::joinPath(base::joinPath(userData, "state"), "codex-used");
}

void noteCodexUsedOnThisMachine() {
  // The flag is set before anything else is checked, so the first call uses up the attempt even
  // when the path is blank or the write fails. The atomic exchange lets just one of several
  // concurrent callers go on.
  if (gCodexUsedNoted.exchange(true)) return;
  const std::string path = codexUsedMarkerPath();
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  if (!base::makeDirs(base::dirName(path), 0700)) return;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  (void)base::atomicWriteFile(path, base::rfc3339Local(base::clock().wallNow()) + "\n", opts);
}

bool codexUsedOnThisMachine() {
  const std::string path = codexUsedMarkerPath();
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// A stop counts only while a task is running. When none is, warmCodexLaunchRuntime can be called
// directly and is held back by the shutdown alone.
bool codexWarmupStopRequested() {
  if (runtimes::codexRuntimeShuttingDown()) return true;
  std::lock_guard lock(gWarmupMu);
  return gWarmupRunning && gWarmupStop && gWarmupStop->done();
}

void startCodexLaunchWarmup(const std::string& apiKey, const std::string& reason) {
  if (!codexUsedOnThisMachine()) return;
  base::ContextPtr stop, done;
  {
    std::lock_guard lock(gWarmupMu);
    if (gWarmupRunning) return;
    gWarmupRunning = true;
    stop = gWarmupStop = base::Context::withCancel(base::Context::background());
    done = gWarmupDone = base::Context::withCancel(base::Context::background());
  }
  auto warm = [apiKey, reason, stop, done] {
    // A stop raised during this wait makes startup count as disabled, so nothing is warmed, but
    // the state below is still cleared.
    waitFirstOutputSwitch(apiKey, kSwitchWait, stop);
    // Without a fresh confirmation from the site or its cache, startup counts as disabled.
    const bool startupDisabled = stop->done() || firstOutputDisabledNow(apiKey).startup;
    if (!startupDisabled) warmCodexLaunchRuntime(reason);
    {
      // The state is cleared before done is raised, so a caller whose stop has returned true can
      // start a new warm-up at once. The task holds its own pointer to done, which outlives the
      // reset.
      std::lock_guard lock(gWarmupMu);
      gWarmupRunning = false;
      gWarmupStop.reset();
      gWarmupDone.reset();
    }
    done->cancel();
  };
  // When no thread starts, the task cannot release its claim. Without this, later starts would
  // return at once and a stop would wait out its whole timeout.
  if (!base::startDetachedOrLog("[CODEX]", "the launch warm-up", warm)) {
    std::lock_guard lock(gWarmupMu);
    gWarmupRunning = false;
    gWarmupStop.reset();
    gWarmupDone.reset();
    done->cancel();
  }
}

bool stopCodexLaunchWarmup(std::chrono::milliseconds timeout) {
  base::ContextPtr done;
  {
    std::lock_guard lock(gWarmupMu);
    if (!gWarmupRunning) return true;
    if (gWarmupStop) gWarmupStop->cancel();
    // The pointer is copied so that the wait happens outside the lock; the task needs the same
    // mutex to finish.
    done = gWarmupDone;
  }
  return !done || done->waitFor(timeout);
}

void warmCodexLaunchRuntime(const std::string& reason) {
  if (codexWarmupStopRequested()) return;
  codexWarmupRuntime& ops = codexWarmupRuntimeOps();
  auto found = ops.findBinary();
  if (!found) return;
  auto managed = ops.managedBinaryPath();
  if (!managed || !extensions::samePathCaseInsensitive(*managed, *found)) return;
  const std::string binary = *found;
  const auto start = std::chrono::steady_clock::now();
  codexLaunchStepTimer timer;
  if (!runtimes::codexMainBinaryAvailable(binary)) {
    KLOG("[CODEX][WARMUP] no engine binary; leaving it to the launch (reason={})", reason);
    return;
  }
  // Only a corrupt verdict ends the warm-up here; other statuses go on to staging.
  if (auto verdict = ops.integrity(binary); verdict.status == runtimes::codexIntegrityCorrupt) {
    KLOG("[CODEX][WARMUP] engine binary failed its integrity check ({}); leaving the repair to the launch (reason={})",
         verdict.reason, reason);
    return;
  }
  timer.mark("verify");
  if (warmStageCodexRuntime(binary)) {
    timer.mark("stage");
    KLOG("[CODEX][WARMUP] engine runtime warm in {} (reason={}) steps_ms {}",
         base::goDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)),
         reason, timer.text());
  } else {
    KLOG("[CODEX][WARMUP] runtime not staged (incomplete, mismatched pair or shutting down); leaving it to the launch "
         "(reason={})",
         reason);
  }
}

bool warmStageCodexRuntime(const std::string& binaryPath) {
  codexWarmupRuntime& ops = codexWarmupRuntimeOps();
  if (codexWarmupStopRequested()) return false;
  auto lock = runtimes::codexRuntimeCopyLock(base::Context::background(), binaryPath, kCopyLockWait);
  if (!lock) return false;
  // Checked after the lock is held, because an install that held it before may have changed these
  // files.
  if (!ops.installedComplete(binaryPath)) return false;
  const std::string host = runtimes::codexCodeModeHostPath(binaryPath);
  if (ops.pairVerdict(binaryPath) == 2) return false;
  (void)runtimes::codexCachedHostDigest(host);  // cached for the launch
  auto dir = ops.copyDir(binaryPath);
  if (!dir) return false;
  // A running copy is not interrupted, so stop requests are looked for before each of the two
  // copies.
  if (codexWarmupStopRequested()) return false;
  if (!base::makeDirs(*dir, 0755)) return false;
  runtimes::markCodexRuntimeCopy(*dir);
  if (!ops.copyFile(binaryPath, base::joinPath(*dir, base::baseName(binaryPath)))) return false;
  if (codexWarmupStopRequested()) return false;
  // Success needs both files; a copied executable without its host still returns false.
  return static_cast<bool>(ops.copyFile(host, base::joinPath(*dir, "codex-code-mode-host")));
}

}  // namespace kavrino::codex
