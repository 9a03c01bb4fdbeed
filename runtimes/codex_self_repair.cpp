/*
 * Decides what to do about a managed Codex executable that is judged corrupt or that the kernel
 * will not run. Both cases go through repairCorruptManagedCodexRuntime, which either drops the
 * launch copy or deletes the executable and reinstalls it under the install coordinator. Two
 * process-wide flags limit each remedy to one use. What was judged and what is deleted are tied
 * together by the file's size and modification time.
 */
#include "runtimes/codex_self_repair.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "runtimes/codex_auto_upgrade.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_install.h"
#include "runtimes/codex_install_route.h"
#include "runtimes/codex_integrity.h"
#include "runtimes/codex_pair.h"
#include "runtimes/codex_runtime_lock.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kSelfRepairDeadline = std::chrono::minutes(8);
constexpr auto kSelfRepairLockWait = std::chrono::minutes(2);
constexpr const char* kSelfRepairReason = "codex_runtime_corrupt_repaired";

std::atomic<bool> gCorruptReinstallUsed{false};
std::atomic<bool> gRuntimeRestageUsed{false};

void removeCodexRuntimeCopy(const std::string& path) {
  auto lock = codexRuntimeCopyLock(base::Context::background(), path, kSelfRepairLockWait);
  if (!lock) {
    KLOG("[CODEX][RUNTIME-HEAL] Could not take the runtime copy lock: {}", lock.error().text());
    return;
  }
  removeCodexRuntimeCopyLocked(path);
}

}  // namespace

void resetCodexSelfRepairForTesting() {
  gCorruptReinstallUsed = false;
  gRuntimeRestageUsed = false;
}

bool isCodexExecFormatError(const base::Error& err) { return err.sysErrno() == ENOEXEC; }

// A verdict other than corrupt leaves the runtime untouched, and the result of a repair is not
// passed back to the caller.
void verifyManagedCodexRuntimeBeforeLaunch(const std::string& path) {
  if (!isManagedCodexExecutable(path) || codexAutoUpgradeDisabled()) return;
  codexIntegrityVerdict verdict = codexManagedRuntimeIntegrity(path);
  if (verdict.status == codexIntegrityCorrupt) repairCorruptManagedCodexRuntime(path, "integrity_check", verdict.reason);
}

bool restageCodexRuntimeCopy(const std::string& path, const std::string& trigger, const std::string& detail,
                             const std::string& why) {
  bool expected = false;
  // The exchange lets exactly one of several concurrent callers through, and the flag is spent
  // before the removal starts.
  if (!gRuntimeRestageUsed.compare_exchange_strong(expected, true)) {
    KLOG("[CODEX][RUNTIME-HEAL] Launch copy restage already used this process ({}: {})", trigger, detail);
    return false;
  }
  removeCodexRuntimeCopy(path);
  KLOG("[CODEX][RUNTIME-HEAL] reason={} trigger={} detail={} action=restage_copy why={} ok=true", kSelfRepairReason,
       trigger, detail, why);
  return true;
}

bool repairCorruptManagedCodexRuntime(const std::string& path, const std::string& trigger, const std::string& detail) {
  if (!isManagedCodexExecutable(path)) return false;
  if (codexAutoUpgradeDisabled()) {
    KLOG("[CODEX][RUNTIME-HEAL] Corrupt Codex runtime ({}: {}); repair disabled via KAVRINO_DISABLE_AUTO_UPGRADE=1",
         trigger, detail);
    return false;
  }
  // Taken before the integrity check below, so a file replaced during that check no longer matches
  // and is kept.
  CodexFileIdentity judged = codexStatIdentity(path);
  // The kernel refused the format although the executable itself verifies, which leaves the launch
  // copy as the suspect.
  if (trigger == "exec_format" && codexManagedRuntimeIntegrity(path).status == codexIntegrityVerified) {
    return restageCodexRuntimeCopy(path, trigger, detail, "canonical_verified");
  }
  // An early exit only: two callers can both pass it, and the exchange inside the install callback
  // settles which one reinstalls.
  if (gCorruptReinstallUsed.load()) {
    KLOG("[CODEX][RUNTIME-HEAL] Corrupt Codex runtime ({}: {}) but the one reinstall per process was already used",
         trigger, detail);
    return false;
  }
  KLOG("[CODEX][RUNTIME-HEAL] Corrupt Codex runtime at {} ({}: {}); repairing", base::goQuote(path), trigger, detail);
  auto ctx = base::Context::withTimeout(base::Context::background(), kSelfRepairDeadline);
  std::string action;
  codexInstallResult result = runCoalescedCodexInstall(ctx, path, true, [&](const base::ContextPtr& c) {
    codexInstallResult r{.checkedForUpdate = true};
    // Another process may have replaced the file since it was judged. Keeping it returns before
    // the flag is claimed, so this outcome does not use up the one reinstall.
    if (judged.ok && !removeCorruptCodexRuntimeFilesIfUnchanged(path, judged.size, judged.modTimeNs)) {
      action = "kept_changed_binary";
      return r;
    }
    bool expected = false;
    if (!gCorruptReinstallUsed.compare_exchange_strong(expected, true)) {
      r.err = base::Error("reinstall budget already used");
      return r;
    }
    action = "reinstall";
    return runCodexManagedUpdate(c, path, true);
  });
  ctx->cancel();
  if (action == "kept_changed_binary") {
    // The executable is new, but the launch copy that failed to start may still stem from the old
    // one.
    if (trigger == "exec_format") return restageCodexRuntimeCopy(path, trigger, detail, "canonical_replaced");
    KLOG("[CODEX][RUNTIME-HEAL] Canonical runtime changed since it was judged corrupt ({}: {}); kept it", trigger,
         detail);
    return true;
  }
  std::optional<base::Error> err = result.err;
  bool ok = !err && action == "reinstall" && codexMainBinaryAvailable(path);
  if (ok) {
    // The installed file is judged again, and only a corrupt verdict turns the success into a
    // failure; other verdicts pass.
    if (codexIntegrityVerdict v = codexManagedRuntimeIntegrity(path); v.status == codexIntegrityCorrupt) {
      ok = false;
      err = base::Error(fmt::format("reinstalled runtime failed integrity check: {}", v.reason));
    }
  }
  KLOG("[CODEX][RUNTIME-HEAL] reason={} trigger={} detail={} action={} ok={} version={} err={}", kSelfRepairReason,
       trigger, detail, action, ok, result.version, err ? err->text() : "<nil>");
  return ok;
}

}  // namespace kavrino::runtimes
