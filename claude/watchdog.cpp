/*
 * Decides when a persistent child has been silent for too long, ends the turn it was stuck in, and
 * finds the CLI version for a launch. A watchdog tick enters through checkPersistentDeadAir, which
 * passes the session's activity time and open tool count to the pure silence test and, on expiry,
 * ends the turn before it returns the error. The probes and plan-mode hooks are process-wide and
 * may be unset; they are copied out under one mutex and called after it is released. Versions are
 * cached per path under a second mutex.
 */
#include "claude/watchdog.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/sync.h"
#include "claude/errors.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::SteadyTime;

namespace {

using ProbeFn = std::function<std::string(const std::string&)>;

std::mutex gProbeHooksMu;
ProbeFn gVersionProbe;          // guarded by gProbeHooksMu
ProbeFn gManagedVersion;        // guarded by gProbeHooksMu
PlanModeHooks gPlanModeHooks;   // guarded by gProbeHooksMu

// Returns a copy so that the probe, which may be slow, runs without the lock. A copy taken before
// a replacement still calls the old function.
ProbeFn versionProbe() {
  std::lock_guard lock(gProbeHooksMu);
  return gVersionProbe;
}

ProbeFn managedVersion() {
  std::lock_guard lock(gProbeHooksMu);
  return gManagedVersion;
}

struct claudeCLIVersionEntry {
  base::OneShotEvent done;
  std::string version;  // written once, before done fires
};

// Held only to find or add an entry, not during a probe, so a slow probe of one path does not hold
// up lookups of another.
std::mutex gVersionCacheMu;
std::map<std::string, std::shared_ptr<claudeCLIVersionEntry>> gVersionCache;  // guarded by gVersionCacheMu

}  // namespace

SilenceVerdict claudeStreamSilenceExpired(std::chrono::steady_clock::time_point lastActivity,
                                          std::chrono::steady_clock::time_point now, int openToolUses,
                                          bool awaitingUser) {
  if (awaitingUser) return SilenceVerdict{std::chrono::seconds(0), false};
  SilenceVerdict v;
  // With 800 s of silence a turn without open tools has expired (720 s), while one with a tool
  // still open has not (900 s).
  v.budget = openToolUses > 0 ? kClaudeStreamSilenceBudgetOpenTools : kClaudeStreamSilenceBudget;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A default time point stands for no reading. The verdict still carries the budget, but it
  // cannot expire.
  if (lastActivity == TimePoint{} || now == TimePoint{}) return v;
  v.expired = now - lastActivity >= v.budget;
  return v;
}

void setClaudeCLIVersionProbe(std::function<std::string(const std::string&)> probe) {
  std::lock_guard lock(gProbeHooksMu);
  gVersionProbe = std::move(probe);
}

void setManagedClaudeVersionForLaunch(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lock(gProbeHooksMu);
  gManagedVersion = std::move(fn);
}

void setPlanModeHooks(PlanModeHooks hooks) {
  std::lock_guard lock(gProbeHooksMu);
  gPlanModeHooks = std::move(hooks);
}

PlanModeHooks planModeHooks() {
  std::lock_guard lock(gProbeHooksMu);
  return gPlanModeHooks;
}

std::string claudeCLIVersionForLaunch(const std::string& executablePath) {
  // The managed install is replaced in place on updates, so its version is never cached.
  if (auto managed = managedVersion()) {
    std::string version = managed(executablePath);
    if (!version.empty()) return version;
  }
  std::shared_ptr<claudeCLIVersionEntry> entry;
  bool probeHere = false;
  {
    std::lock_guard lock(gVersionCacheMu);
    // The lookup inserts a null slot for a new path. Filling it under the same lock makes exactly
    // one caller the prober; later callers find the entry and wait on it.
    auto& slot = gVersionCache[executablePath];
    if (!slot) {
      slot = std::make_shared<claudeCLIVersionEntry>();
      probeHere = true;
    }
    entry = slot;
  }
  if (probeHere) {
    // With no probe installed the version stays empty and is cached like that, so the probe has to
    // be installed before a path is first looked up.
    if (auto probe = versionProbe()) entry->version = probe(executablePath);
    // Fires only after version is written, since waiters read it without a lock. Nothing else
    // releases them, so a probe must return.
    entry->done.fire();
  }
  entry->done.wait();
  return entry->version;
}

// ---- The persistent turn's gates and dead air.

bool isPersistentTurnAwaitingUser(ClaudeSession& s) {
  // One snapshot serves all the tests below, so a concurrent replacement cannot mix old and new
  // hooks.
  PlanModeHooks hooks = planModeHooks();
  if (!hooks.isPlanModeEnabled || !hooks.isPlanModeEnabled()) return false;
  if (hooks.isAwaitingAskUserAnswer && hooks.isAwaitingAskUserAnswer(s)) return true;
  return hooks.getPendingPlanModeToolUseID && !hooks.getPendingPlanModeToolUseID(s).empty();
}

void endWedgedPersistentTurn(ClaudeSession& s, uint64_t promptID, const std::string& reason) {
  {
    // Nothing the dying child still prints may reach the desktop.
    std::lock_guard lock(s.callbackMu);
    s.currentCallback = nullptr;
    s.currentCallbackProcessGeneration = 0;
    s.currentPromptModel.clear();
  }
  // Id 0 means there is no prompt to complete, and the last completed id is then left as it was.
  if (promptID != 0) {
    // A late result or error for this prompt then finishes nothing a second time.
    std::lock_guard lock(s.persistentCompletionMu);
    s.persistentCompletedID = promptID;
  }
  s.clearPersistentTurnGatingState();
  if (auto reset = planModeHooks().resetInteractiveToolTracking) reset(s);
  // The kill comes after the callback is detached and the prompt marked complete, so what the
  // child's end sets off finds the turn already closed.
  if (auto kill = persistentProcessOps().KillPersistentProcess) kill(s);
  {
    std::lock_guard lock(s.mu);
    s.needsRestart = true;
  }
  // No checkpoint of the next turn may point into the wedged one.
  s.setLastEventUUID("");
  KLOG("[PERSISTENT][DEAD-AIR] Ended wedged turn {} ({}); transport killed, per-turn gating cleared, session ready "
       "for next prompt",
       promptID, reason);
}

std::optional<base::Error> checkPersistentDeadAir(ClaudeSession& s, uint64_t promptID, SteadyTime tick) {
  SteadyTime last = s.persistentStreamActivityAt();
  SilenceVerdict verdict =
      claudeStreamSilenceExpired(last, tick, s.openPersistentToolUseCount(), isPersistentTurnAwaitingUser(s));
  if (!verdict.expired) return std::nullopt;
  // Rounded for the messages only; the verdict was reached on the exact times.
  auto silence = std::chrono::round<std::chrono::seconds>(tick - last);
  std::string silenceText = base::goDuration(silence);
  std::string budgetText = base::goDuration(verdict.budget);
  KLOG("[PERSISTENT][DEAD-AIR] No CLI output for {} (budget={}, prompt={}); ending wedged turn", silenceText,
       budgetText, promptID);
  endWedgedPersistentTurn(s, promptID, fmt::format("no CLI output for {} (budget {})", silenceText, budgetText));
  return errClaudeDeadAir();
}

}  // namespace kavrino::claude
