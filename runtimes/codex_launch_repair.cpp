/*
 * Brings an incomplete managed Codex runtime back to a full one, either while the launch waits or
 * by handing the work to the daily upgrade. The waiting path shares one value between calls, the
 * time of the last failure: a failed attempt sets it, a successful one clears it, and the next
 * launch reads it before trying again.
 */
#include "runtimes/codex_launch_repair.h"

#include <atomic>
#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "runtimes/codex_auto_upgrade.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_install.h"
#include "runtimes/codex_install_route.h"
#include "runtimes/codex_pair.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kLaunchRepairDeadline = std::chrono::minutes(3);
constexpr auto kLaunchRepairPause = std::chrono::minutes(15);

// Wall-clock nanoseconds, with 0 meaning that no failure is remembered. It is atomic so that
// concurrent launches can read and set it without a lock.
std::atomic<int64_t> gLaunchRepairFailedAtNs{0};

int64_t launchRepairNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
}

std::chrono::milliseconds roundedMs(std::chrono::steady_clock::duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

}  // namespace

void resetCodexLaunchRepairForTesting() { gLaunchRepairFailedAtNs = 0; }

void repairManagedCodexRuntimeBeforeLaunch(const std::string& path) {
  if (!isManagedCodexExecutable(path) || codexAutoUpgradeDisabled()) return;
  if (!codexMainBinaryAvailable(path) || codexInstalledRuntimeComplete(path)) return;
  // With a failure at minute 0, a launch at minute 14 returns here at once and one at minute 15
  // tries again, because the comparison is strict.
  if (int64_t failed = gLaunchRepairFailedAtNs.load();
      failed != 0 && launchRepairNowNs() - failed < std::chrono::nanoseconds(kLaunchRepairPause).count()) {
    KLOG("[CODEX-UPGRADE] Managed Codex runtime incomplete; launch repair in {} backoff",
         base::goDuration(kLaunchRepairPause));
    return;
  }
  KLOG("[CODEX-UPGRADE] Managed Codex runtime incomplete at {}; repairing before launch", base::goQuote(path));
  auto started = base::clock().steadyNow();
  auto ctx = base::Context::withTimeout(base::Context::background(), kLaunchRepairDeadline);
  // The update runs under the context the coordinator passes in, not directly under ctx.
  codexInstallResult result = runCoalescedCodexInstall(
      ctx, path, true, [&](const base::ContextPtr& c) { return runCodexManagedUpdate(c, path, false); });
  auto took = base::goDuration(roundedMs(base::clock().steadyNow() - started));
  // An install without an error is not enough: the runtime on disk is checked again, and one still
  // incomplete starts the pause just like an error.
  if (!result.err && codexInstalledRuntimeComplete(path)) {
    gLaunchRepairFailedAtNs = 0;
    KLOG("[CODEX-UPGRADE] Repaired managed Codex runtime {} before launch in {}", result.version, took);
  } else {
    gLaunchRepairFailedAtNs = launchRepairNowNs();
    if (result.err) {
      auto [cls, stage] = classifyCodexInstallError(*result.err);
      KLOG("[CODEX-UPGRADE] Launch repair failed after {} (class={} stage={}); runtime stays incomplete: {}", took, cls,
           stage, result.err->text());
    } else {
      KLOG("[CODEX-UPGRADE] Launch repair finished but the runtime is still incomplete (installed {})",
           result.version);
    }
  }
  ctx->cancel();
}

// Does not look at the pause after a failed launch repair; that value concerns only the path
// above.
void startCodexRuntimeRepairIfIncomplete() {
  auto P = managedCodexBinaryPath();
  if (!P || codexInstalledRuntimeComplete(*P)) return;
  KLOG("[CODEX-UPGRADE-AUTO] Managed Codex runtime incomplete at {}; scheduling background repair", base::goQuote(*P));
  startDailyCodexAutoUpgrade();
}

}  // namespace kavrino::runtimes
