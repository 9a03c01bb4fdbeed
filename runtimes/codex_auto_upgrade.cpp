/*
 * Decides whether a background update of the managed Codex runtime is due and, if so, runs it as a
 * detached task. startDailyCodexAutoUpgrade goes from cheap refusals to the stamp file, then
 * claims gAutoUpgradeRunning, writes the new stamp and starts runAutoUpgradeAttempt. The task
 * hands runCodexManagedUpdate to the install coordinator under a 45-minute limit, logs the outcome
 * and releases the flag. A stamp that cannot be read counts as no earlier attempt.
 */
#include "runtimes/codex_auto_upgrade.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/thread.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_install.h"
#include "runtimes/codex_install_route.h"
#include "runtimes/codex_pair.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kUpgradePauseComplete = std::chrono::hours(24);
constexpr auto kUpgradePauseIncomplete = std::chrono::minutes(15);
constexpr auto kUpgradeAttemptDeadline = std::chrono::minutes(45);

// Claimed by startDailyCodexAutoUpgrade before the task exists and released by the task itself, so
// it also covers the gap before the thread first runs.
std::atomic<bool> gAutoUpgradeRunning{false};

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  // from_chars stops at the first non-digit and still reports success, so the end pointer is
  // compared too: "1x" with n = 2 is refused, not read as 1.
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return ec == std::errc() && p == s.data() + pos + n;
}

void runAutoUpgradeAttempt(const std::string& P) {
  // Declared first, so it is destroyed last: the flag drops on every way out, and only after
  // result and ctx are gone.
  struct Clear {
    ~Clear() { gAutoUpgradeRunning = false; }
  } clear;
  auto ctx = base::Context::withTimeout(base::Context::background(), kUpgradeAttemptDeadline);
  codexInstallResult result = runCoalescedCodexInstall(
      ctx, P, true, [&](const base::ContextPtr& c) { return runCodexManagedUpdate(c, P, false); });
  if (result.err) {
    if (ctx->err() && ctx->err()->hasKind("deadline")) {
      KLOG("[CODEX-UPGRADE-AUTO] Timed out after {}", base::goDuration(kUpgradeAttemptDeadline));
    } else {
      KLOG("[CODEX-UPGRADE-AUTO] Update failed: {}", result.err->text());
    }
  } else {
    KLOG("[CODEX-UPGRADE-AUTO] Background update check finished");
  }
  ctx->cancel();
}

}  // namespace

base::Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [&] { return base::fail(fmt::format("parsing time {}: not RFC 3339", base::goQuote(s))); };
  int y, mo, d, h, mi, sec;
  // The size test stands before the first direct s[...] access; 20 is the length of the shortest
  // accepted text, "2026-01-02T03:04:05Z".
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight more zeros, 500000000.
    for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  int offsetSec = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om)) {
      return bad();
    }
    // Subtracted below, as local time minus offset is UTC: 04:04:05+01:00 has offset 3600 and
    // becomes 03:04:05Z.
    offsetSec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the server's time zone; mktime would shift the result
  // by the local offset.
  std::time_t secs = ::timegm(&tm) - offsetSec;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

base::Result<std::chrono::system_clock::time_point> readAutoUpgradeLastAttempt(const std::string& path) {
  auto data = base::readFile(path, 1 << 16);
  if (!data) return base::fail(data.error());
  auto doc = base::parseJson(*data);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("json: cannot unmarshal into the auto-upgrade state");
  std::string text;
  // A missing or null key leaves text empty and so ends in the same ENOENT as an empty time;
  // another type is an error of its own.
  if (auto it = doc->find("last_attempt_utc"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::fail("json: last_attempt_utc is not a string");
    text = it->get<std::string>();
  }
  if (text.empty()) return base::fail(base::errnoError("open " + path, ENOENT));
  return parseRFC3339(text);
}

base::Status writeAutoUpgradeLastAttempt(const std::string& path, std::chrono::system_clock::time_point t) {
  if (auto st = base::makeDirs(base::dirName(path), 0755); !st) return st;
  base::Json doc = {{"last_attempt_utc", base::rfc3339UTC(t)}};
  return base::atomicWriteFile(path, base::dumpJson(doc), {.mode = 0644, .syncData = false});
}

codexInstallResult runCodexManagedUpdate(const base::ContextPtr& ctx, const std::string& P, bool force) {
  // The update runs first, so the version below is the one it left behind. With repair off,
  // resolving that version does not write the version record.
  CodexUpdateReport report = updateManagedCodexBinaryReport(ctx, P, force);
  auto deadline = ctx->deadline().value_or(std::chrono::steady_clock::now() + kUpgradeAttemptDeadline);
  return codexInstallResult{.version = resolveCodexInstalledVersion(deadline, P, false),
                            .updated = report.updated,
                            .checkedForUpdate = true,
                            .err = report.error,
                            .lookupErr = report.lookupError};
}

bool codexAutoUpgradeRunning() { return gAutoUpgradeRunning.load(); }

bool startDailyCodexAutoUpgrade() {
  if (codexAutoUpgradeDisabled()) {
    KLOG("[CODEX-UPGRADE-AUTO] Disabled via KAVRINO_DISABLE_AUTO_UPGRADE=1");
    return false;
  }
  auto P = managedCodexBinaryPath();
  if (!P) {
    KLOG("[CODEX-UPGRADE-AUTO] Skipping (KAVRINO_USERDATA is not set)");
    return false;
  }
  if (struct stat st {}; ::stat(P->c_str(), &st) != 0) {
    KLOG("[CODEX-UPGRADE-AUTO] Skipping (managed Codex binary unavailable at {}): {}", *P,
         base::errnoError("stat " + *P, errno).text());
    return false;
  }
  auto now = base::clock().wallNow();
  const std::string stampPath = codexAutoUpgradeStatePath();
  if (auto last = readAutoUpgradeLastAttempt(stampPath)) {
    bool complete = codexInstalledRuntimeComplete(*P);
    std::chrono::nanoseconds pause = complete ? std::chrono::nanoseconds(kUpgradePauseComplete)
                                              : std::chrono::nanoseconds(kUpgradePauseIncomplete);
    auto since = now - *last;
    // since is negative for a stamp ahead of the clock. With the 24-hour pause, one hour ahead
    // gives -1h and still skips; three years ahead is below -24h and is ignored. At exactly 24h
    // the attempt goes ahead.
    if (since < -pause) {
      KLOG("[CODEX-UPGRADE-AUTO] Ignoring last-attempt time {} ahead of the clock", base::rfc3339UTC(*last));
    } else if (since < pause) {
      if (complete) {
        KLOG("[CODEX-UPGRADE-AUTO] Skipping (last attempt: {})", base::rfc3339UTC(*last));
      } else {
        KLOG("[CODEX-UPGRADE-AUTO] Skipping incomplete-runtime repair during {} backoff (last attempt: {})",
             base::goDuration(kUpgradePauseIncomplete), base::rfc3339UTC(*last));
      }
      return false;
    }
  }
  bool expected = false;
  // Of several callers that pass the stamp test at once, one wins; the others leave before
  // touching the stamp.
  if (!gAutoUpgradeRunning.compare_exchange_strong(expected, true)) {
    KLOG("[CODEX-UPGRADE-AUTO] Skipping (upgrade already running)");
    return false;
  }
  // A failed write costs only the spacing: the attempt still runs, and the next check sees the
  // older stamp or none.
  if (auto st = writeAutoUpgradeLastAttempt(stampPath, now); !st) {
    KLOG("[CODEX-UPGRADE-AUTO] Failed to write last-attempt timestamp: {}", st.error().text());
  }
  return base::startDetachedOrLog("[CODEX-UPGRADE-AUTO]", "the upgrade attempt", runAutoUpgradeAttempt, *P);
}

}  // namespace kavrino::runtimes
