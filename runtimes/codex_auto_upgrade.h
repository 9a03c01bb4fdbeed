// The background update of the managed Codex runtime: the ordinary managed update run
// through the install coordinator, at most once per 24 hours while the runtime is
// complete and once per 15 minutes while it is incomplete, spaced by a stamp file
// (USERDATA/state/codex-upgrade-last-check.json) written before each attempt.
//
// A stamp in the future counts only up to the pause that applies; further ahead (a stamp
// written under a wrong clock) it counts as no attempt, so it cannot stop upgrades for
// good. Times come from base::clock().
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtimes/codex_install_route.h"

namespace kavrino::runtimes {

// The managed update of P (forced or not) and the installed version after it, as the
// work an install coordinator runs; checkedForUpdate is always set.
codexInstallResult runCodexManagedUpdate(const base::ContextPtr& ctx, const std::string& P, bool force);

// Decides at once and returns; true when an attempt task was started.
bool startDailyCodexAutoUpgrade();
// True while an attempt task runs.
bool codexAutoUpgradeRunning();

// {"last_attempt_utc":"<RFC 3339, UTC, seconds>"}. An empty time reads as ENOENT.
base::Result<std::chrono::system_clock::time_point> readAutoUpgradeLastAttempt(const std::string& path);
base::Status writeAutoUpgradeLastAttempt(const std::string& path, std::chrono::system_clock::time_point t);
// RFC 3339 text ("2026-01-02T03:04:05Z", fractions and offsets allowed).
base::Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace kavrino::runtimes
