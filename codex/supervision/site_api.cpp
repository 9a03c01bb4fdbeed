/*
 * Answers which spend checkpoint mode applies to a key, and posts analytics events in the
 * background. A mode question is settled by the environment word or by a per-site cache entry,
 * which is read under one mutex and returned at once. When the entry is due, the same locked step
 * marks it inflight and a detached task then fetches and stores the new mode, so a fresh answer
 * reaches later calls, not the one that started it.
 */
#include "codex/supervision/site_api.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/timer.h"
#include "mcp/host_settings.h"
#include "mcp/service_origin.h"
#include "mcp/site_events.h"

namespace kavrino::codex::supervision {

namespace {

// Three times the refetch interval, so enforce survives a few failures: confirmed at 0 s, it may
// be refetched at 300, 600 and 900 s, and it lapses only once more than 900 s have passed.
constexpr auto kEnforceFreshFor = std::chrono::seconds(900);
constexpr auto kRefetchAfter = std::chrono::seconds(300);
constexpr auto kSiteFetchLimit = std::chrono::seconds(5);
constexpr size_t kRuntimeConfigBytes = 16 << 10;

using SteadyTime = std::chrono::steady_clock::time_point;

// A failed fetch moves fetchedAt but not okAt or mode, so the old mode stays, the next try waits
// its turn and enforce keeps ageing.
struct modeEntry {
  std::string mode = "shadow";
  SteadyTime fetchedAt{};  // zero before the first fetch ended
  SteadyTime okAt{};       // zero before the first successful fetch
  bool inflight = false;
};

std::mutex gModesMu;
std::condition_variable gFetchEnded;  // with gModesMu
std::map<std::string, modeEntry>& modes() {  // guarded by gModesMu
  // Never freed, so no static destructor can take the map from a detached fetch during exit.
  static auto* m = new std::map<std::string, modeEntry>();
  return *m;
}

// Fetches before taking the lock, so mode questions never wait for the network. Waiters notified
// here cannot go on until the lock is released, by which time okAt and mode are written too.
void refetch(const std::string& base) {
  auto fetched = codexSpendModeSiteFetch(base);
  std::lock_guard lock(gModesMu);
  modeEntry& e = modes()[base];
  e.inflight = false;
  e.fetchedAt = base::clock().steadyNow();
  gFetchEnded.notify_all();
  if (!fetched) return;
  e.okAt = e.fetchedAt;
  if (*fetched != e.mode) {
    KLOG("[CODEX][SPEND-CHECKPOINT] mode {} -> {} (site)", e.mode, *fetched);
    e.mode = *fetched;
  }
}

}  // namespace

// An unset or unknown word gives nullopt, which lets the caller fall back to the site. Note that
// "0" is a mode word but "1" is not.
std::optional<std::string> normalizeCodexSpendCheckpointMode(std::string_view word) {
  std::string w = base::toLowerAscii(base::trimSpace(word));
  if (w == "0" || w == "off" || w == "false" || w == "disabled") return "off";
  if (w == "shadow") return "shadow";
  if (w == "on" || w == "enabled" || w == "enforce") return "enforce";
  return std::nullopt;
}

std::string codexSpendCheckpointModeFor(const std::string& apiKey) {
  if (auto forced = normalizeCodexSpendCheckpointMode(base::env::get("KAVRINO_SPEND_CHECKPOINT_MODE")))
    return *forced;
  // The configured base: choosing the host by its health probes may take seconds, and the
  // fetch does that on its own task.
  std::string base = mcp::codexSpendCheckpointConfiguredSiteAPIBase(apiKey);
  std::string mode;
  bool due = false;
  {
    std::lock_guard lock(gModesMu);
    modeEntry& e = modes()[base];
    auto now = base::clock().steadyNow();
    mode = e.mode;
    // Only the returned copy is lowered; the entry keeps enforce, so one later success renews okAt
    // and restores it.
    if (mode == "enforce" && (e.okAt == SteadyTime{} || now - e.okAt > kEnforceFreshFor)) mode = "shadow";
    due = !e.inflight && !base::trimSpace(apiKey).empty() &&
          (e.fetchedAt == SteadyTime{} || now - e.fetchedAt >= kRefetchAfter);
    // Set under the lock that judged the entry due, so concurrent callers start one fetch between
    // them.
    if (due) e.inflight = true;
  }
  if (due) {
    // The second callback clears inflight but leaves fetchedAt alone, so a later call can try
    // again; a mark left set would block refetching for that base.
    base::startDetachedFromTimerTaskOrLog(
        "[CODEX][SPEND-CHECKPOINT]", "the mode fetch", [base] { refetch(base); }, [base] {
          std::lock_guard lock(gModesMu);
          modes()[base].inflight = false;
          gFetchEnded.notify_all();
        });
  }
  return mode;
}

std::function<std::optional<std::string>(const std::string&)> codexSpendModeSiteFetch =
    [](const std::string& siteBase) -> std::optional<std::string> {
  base::net::ClientRequest req;
  req.url = mcp::resolveKavrinoServiceURL(siteBase + "/desktop-runtime-config");
  req.timeout = kSiteFetchLimit;
  // A longer body is refused: its first 16 KiB could not hold a whole object anyway.
  req.maxBodyBytes = kRuntimeConfigBytes;
  auto resp = base::net::fetch(req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto doc = base::parseJson(resp->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("spend_checkpoint_mode");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return normalizeCodexSpendCheckpointMode(it->get<std::string>());
};

std::function<void(const std::string&, const base::Json&)> codexAnalyticsEventPoster = [](const std::string& apiKey,
                                                                                           const base::Json& event) {
  std::string key = base::trimSpaceCopy(apiKey);
  if (key.empty()) return;
  // Serialised before the task starts, so the caller's event need not outlive this call.
  std::string body = base::dumpJson(event);
  base::startDetachedOrLog("[CODEX][SPEND-CHECKPOINT]", "an analytics post", [key = std::move(key), body = std::move(body)] {
    auto status = mcp::postSiteAnalyticsEvent(key, body);
    if (!status) {
      KLOG("[CODEX][SPEND-CHECKPOINT] analytics post failed: {}", status.error().text());
    } else if (*status != 200) {
      KLOG("[CODEX][SPEND-CHECKPOINT] analytics post status={}", *status);
    }
  });
};

void waitCodexSpendModeFetchesForTesting() {
  std::unique_lock lock(gModesMu);
  gFetchEnded.wait(lock, [] {
    for (const auto& [base, e] : modes())
      if (e.inflight) return false;
    return true;
  });
}

// Call it with no fetch running: refetch looks its entry up again by base and would put an old
// result into the emptied map.
void resetCodexSpendCheckpointModesForTesting() {
  std::lock_guard lock(gModesMu);
  modes().clear();
}

}  // namespace kavrino::codex::supervision
