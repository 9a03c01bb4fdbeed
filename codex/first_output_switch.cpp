/*
 * Keeps, for each site base, the last known set of switched-off features in a table that a
 * background refresher fills and prompts read. A reader goes through firstOutputDisabledNow, which
 * finds or creates the entry, starts its refresher if needed and answers at once from what is
 * confirmed. The refresher fetches without holding gMu, then takes it to store the parsed set and
 * wake waiters. Stopping detaches a refresher from its entry and waits for it on the same
 * condition. A session copies the outcome under its own lock, so a prompt works with fixed flags.
 */
#include "codex/first_output_switch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "mcp/host_settings.h"
#include "mcp/service_endpoints.h"
#include "runtimes/codex_auto_upgrade.h"
#include "runtimes/codex_config_rollout.h"
#include "session/session.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEnvName = "KAVRINO_HELPER_FIRST_OUTPUT_DISABLED";
// Three refresh periods of 300 s, so one failed refresh does not yet turn the features off.
constexpr auto kFreshFor = 900s;

// One refresher task's signals.
struct refresherRun {
  // The signals live apart from the entry because a stopped run is detached from it: a run started
  // later gets its own flags, and the old one still finds its stop request.
  bool stop = false;  // guarded by gMu
  bool done = false;  // guarded by gMu
};

struct switchEntry {
  firstOutputDisabledSet disabled;                      // guarded by gMu
  // While false, the disabled set is not used and readers get all features off.
  bool confirmed = false;                               // guarded by gMu
  std::chrono::system_clock::time_point confirmedAt{};  // guarded by gMu
  // Says only that waiting is over: it is also set when the fetch failed, the run was stopped or
  // the task could not start.
  bool firstDone = false;                               // guarded by gMu; set once
  std::shared_ptr<refresherRun> run;                    // guarded by gMu; null: no refresher
};

// One lock and one condition for the table, every entry, the refreshers' signals and the
// no-new-refreshers flag; waiters re-check their own condition on every wake.
std::mutex gMu;
std::condition_variable gCv;
// The refresher holds its own reference to its entry, so clearing the table does not pull the
// entry away from a run that is still ending.
std::map<std::string, std::shared_ptr<switchEntry>> gEntries;  // guarded by gMu
bool gForbidNew = false;                                       // guarded by gMu
// Atomic, so the period can be changed without gMu.
std::atomic<int64_t> gPeriodNs{std::chrono::nanoseconds(300s).count()};

std::mutex gFetchMu;
FirstOutputSwitchFetch gFetch;  // guarded by gFetchMu; empty: the HTTP fetch

// One download serves two settings: the recovery percentage is passed on only when the switch
// itself could be read. It goes on as JSON text, so a number 25 becomes "25", and a missing key
// becomes an empty string.
std::optional<std::string> httpFetch(const std::string& siteBase) {
  auto config = mcp::fetchDesktopRuntimeConfig(siteBase);
  if (!config) return std::nullopt;
  auto text = firstOutputDisabledFromConfig(*config);
  if (!text) return std::nullopt;
  std::string percent;
  if (auto it = config->find("helper_codex_config_recovery_percent"); it != config->end()) percent = base::dumpJson(*it);
  runtimes::noteCodexConfigRecoverySitePercent(siteBase, percent, base::clock().wallNow());
  return text;
}

bool sameFeatures(const firstOutputDisabledSet& a, const firstOutputDisabledSet& b) { return a == b; }

// Each round has two locked parts with the cache write between them, so stop is checked in both:
// after the fetch, to drop the answer, and after the write, to end instead of waiting a full
// period. Every way out sets done and notifies, which stopFirstOutputSwitchRefreshers waits for.
void runFirstOutputSwitchRefresher(std::string siteBase, std::shared_ptr<switchEntry> entry,
                                   std::shared_ptr<refresherRun> run) {
  for (;;) {
    std::optional<std::string> text = fetchRemoteFirstOutputSwitch(siteBase);
    // Taken once the fetch has returned, so the age counts from the answer; the same time goes
    // into the entry and the cache file.
    const auto now = base::clock().wallNow();
    {
      std::lock_guard lock(gMu);
      if (run->stop) {
        // A stopped refresher drops what it fetched.
        entry->firstDone = true;
        run->done = true;
        gCv.notify_all();
        return;
      }
      // A failed fetch leaves the set and confirmedAt alone, so the old confirmation stays in
      // force until it ages out.
      if (text) {
        firstOutputDisabledSet next = parseFirstOutputDisabled(*text);
        if (!entry->confirmed || !sameFeatures(next, entry->disabled)) {
          KLOG("[FIRST-OUTPUT] switch from site: disabled={}", base::goQuote(*text));
        }
        entry->disabled = next;
        entry->confirmed = true;
        entry->confirmedAt = now;
      }
    }
    // Written outside gMu so that readers do not wait for the disk, and before firstDone is set,
    // so a caller back from waiting for the first attempt finds the file already written.
    if (text) (void)saveFirstOutputSwitch(siteBase, *text, now);
    std::unique_lock lock(gMu);
    entry->firstDone = true;
    gCv.notify_all();
    // The predicate looks only at stop, so notifications meant for other waiters do not bring the
    // next fetch forward.
    gCv.wait_for(lock, std::chrono::nanoseconds(gPeriodNs.load()), [&] { return run->stop; });
    if (run->stop) {
      run->done = true;
      gCv.notify_all();
      return;
    }
  }
}

// The entry of a site base, created (with the cached record) on first use; starts its
// refresher when none runs and new ones are allowed.
std::shared_ptr<switchEntry> firstOutputSwitchEntryFor(const std::string& apiKey) {
  const std::string siteBase = mcp::codexSpendCheckpointSiteAPIBase(apiKey);
  std::optional<firstOutputSwitchRecord> cached;
  {
    std::lock_guard lock(gMu);
    if (!gEntries.count(siteBase)) cached = loadFirstOutputSwitchAt(siteBase);
  }
  std::lock_guard lock(gMu);
  auto& entry = gEntries[siteBase];
  // The lock was released after the cache was read, so another task may have created the entry
  // meanwhile; its state then wins and the cached record is ignored.
  if (!entry) {
    entry = std::make_shared<switchEntry>();
    if (cached) {
      entry->disabled = parseFirstOutputDisabled(cached->disabledText);
      entry->confirmed = true;
      entry->confirmedAt = cached->at;
    }
  }
  if (!entry->run && !gForbidNew) {
    // A process that ends without the shutdown sequence stops its refreshers before the
    // statics they use go away; 5 s outlasts a fetch's 4 s time-out.
    struct stopAtExit {
      ~stopAtExit() { (void)stopFirstOutputSwitchRefreshers(5s, true); }
    };
    // Built on the first start, after the table, lock and condition, so it is destroyed before
    // them.
    static stopAtExit atExit;
    entry->run = std::make_shared<refresherRun>();
    if (!base::startProcessLoopOrLog("[CODEX]", "the first-output switch refresher", runFirstOutputSwitchRefresher,
                                  siteBase, entry, entry->run)) {
      // Nothing will fetch: the cached record (or none) is what holds, and a later call
      // tries again.
      entry->firstDone = true;
      entry->run.reset();
      gCv.notify_all();
    }
  }
  return entry;
}

}  // namespace

// The words name what is disabled, so "on" turns features off, while "off" and "0" are unknown
// words and disable nothing. A word for all three ends the parse whatever came before it.
firstOutputDisabledSet parseFirstOutputDisabled(std::string_view text) {
  firstOutputDisabledSet out;
  for (std::string_view item : base::split(text, ',')) {
    const std::string word = base::toLowerAscii(base::trimSpace(item));
    if (word == "*" || word == "1" || word == "on" || word == "all" || word == "yes" || word == "true") {
      return firstOutputDisabledSet::all();
    }
    if (word == "stream") out.stream = true;
    if (word == "startup") out.startup = true;
    if (word == "timeline") out.timeline = true;
  }
  return out;
}

std::optional<std::string> firstOutputDisabledFromConfig(const base::Json& config) {
  auto it = config.find("helper_first_output_disabled");
  // An absent key is a valid answer that disables nothing; a value of another type counts as a
  // failed fetch and so confirms nothing.
  if (it == config.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> fetchRemoteFirstOutputSwitch(const std::string& siteBase) {
  FirstOutputSwitchFetch fn;
  {
    std::lock_guard lock(gFetchMu);
    // Copied so that the call runs without gFetchMu: a slow fetch does not block a replacement,
    // and a fetch under way finishes with the function it started with.
    fn = gFetch;
  }
  return fn ? fn(siteBase) : httpFetch(siteBase);
}

FirstOutputSwitchFetch setFetchRemoteFirstOutputSwitch(FirstOutputSwitchFetch fn) {
  std::lock_guard lock(gFetchMu);
  std::swap(gFetch, fn);
  return fn;
}

std::string firstOutputSwitchCachePath() {
  const std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (userData.empty()) return {};
  return userData + "/state/helper-first-output-switch.json";
}

base::Status saveFirstOutputSwitch(const std::string& siteBase, const std::string& disabledText,
                                   std::chrono::system_clock::time_point at) {
  const std::string path = firstOutputSwitchCachePath();
  // Without a user data folder there is nothing to write, and the switch works from memory alone.
  if (path.empty()) return {};
  base::Json doc = base::Json::object();
  doc["base"] = siteBase;
  doc["disabled"] = disabledText;
  doc["at"] = base::rfc3339NanoLocal(at);
  (void)base::makeDirs(path.substr(0, path.rfind('/')), 0700);
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;  // a lost record only means one more fetch
  return base::atomicWriteFile(path, base::dumpJson(doc), opts);
}

std::optional<firstOutputSwitchRecord> loadFirstOutputSwitchAt(const std::string& siteBase) {
  const std::string path = firstOutputSwitchCachePath();
  if (path.empty()) return std::nullopt;
  auto data = base::readRegularFile(path, 64 << 10);
  if (!data) return std::nullopt;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto b = field("base"), text = field("disabled"), at = field("at");
  // The file holds a single record, that of the site saved last, so one written for another base
  // must be refused.
  if (!b || *b != siteBase || !at) return std::nullopt;
  auto when = runtimes::parseRFC3339(*at);
  if (!when) return std::nullopt;
  return firstOutputSwitchRecord{text.value_or(""), *when};
}

firstOutputDisabledSet firstOutputDisabledNow(const std::string& apiKey) {
  if (auto v = base::env::lookup(kEnvName)) return parseFirstOutputDisabled(*v);
  if (base::trimSpace(apiKey).empty()) return firstOutputDisabledSet::all();
  auto entry = firstOutputSwitchEntryFor(apiKey);
  const auto now = base::clock().wallNow();
  std::lock_guard lock(gMu);
  // An age of exactly 900 s still counts as fresh.
  if (!entry->confirmed || now - entry->confirmedAt > kFreshFor) return firstOutputDisabledSet::all();
  return entry->disabled;
}

void waitFirstOutputSwitch(const std::string& apiKey, std::chrono::nanoseconds timeout,
                           const base::ContextPtr& cancel) {
  if (base::env::lookup(kEnvName) || base::trimSpace(apiKey).empty()) return;
  auto entry = firstOutputSwitchEntryFor(apiKey);
  base::Context::CallbackId id = 0;
  if (cancel) {
    // The callback takes gMu before notifying, so the wake cannot fall between the waiter's check
    // of cancel->done() and its sleep.
    id = cancel->onDone([] {
      std::lock_guard lock(gMu);
      gCv.notify_all();
    });
  }
  {
    std::unique_lock lock(gMu);
    gCv.wait_for(lock, timeout, [&] { return entry->firstDone || (cancel && cancel->done()); });
  }
  // Done after gMu is released, because the callback locks it too.
  if (cancel) cancel->removeCallback(id);
}

bool stopFirstOutputSwitchRefreshers(std::chrono::nanoseconds timeout, bool forbidNew) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<refresherRun>> runs;
  std::unique_lock lock(gMu);
  if (forbidNew) gForbidNew = true;
  for (auto& [siteBase, entry] : gEntries) {
    if (!entry->run) continue;
    entry->run->stop = true;
    // Moving the pointer out leaves the entry without a run, so a later lookup may start a new one
    // unless that is forbidden.
    runs.push_back(std::move(entry->run));
  }
  gCv.notify_all();
  // The wait releases gMu, which the refreshers need to report done.
  return gCv.wait_until(lock, deadline, [&] {
    return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r->done; });
  });
}

session::firstOutputSwitchSnapshot snapshotFirstOutputSwitch(session::ClaudeSession& s) {
  // Evaluated before s.mu is taken, so gMu is not acquired while the session is locked.
  const firstOutputDisabledSet d = firstOutputDisabledNow(s.apiKey);
  // The snapshot holds enabled flags, the reverse of the disabled set.
  session::firstOutputSwitchSnapshot snap{!d.stream, !d.startup, !d.timeline};
  std::lock_guard lock(s.mu);
  s.codexFirstOutputSwitch = snap;
  return snap;
}

session::firstOutputSwitchSnapshot currentFirstOutputSwitch(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.codexFirstOutputSwitch;
}

std::vector<std::string> firstOutputSwitchSitesForTesting() {
  std::lock_guard lock(gMu);
  std::vector<std::string> out;
  for (const auto& [siteBase, entry] : gEntries) out.push_back(siteBase);
  return out;
}

void resetFirstOutputSwitchForTesting() {
  (void)stopFirstOutputSwitchRefreshers(std::chrono::hours(1), true);
  std::lock_guard lock(gMu);
  gEntries.clear();
  gForbidNew = false;
}

// A wait already under way keeps the period it began with.
void setFirstOutputSwitchRefreshPeriodForTesting(std::chrono::nanoseconds period) { gPeriodNs = period.count(); }

}  // namespace kavrino::codex
