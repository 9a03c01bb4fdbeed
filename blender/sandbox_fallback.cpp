/*
 * Keeps the record that makes launches skip confinement for a while, and decides when a confined
 * Blender's exit earns one. A watch thread waits for the process and hands its status to
 * judgeConfinedBlenderExit, which consults the pids stopped on purpose and the time of the last
 * abnormal exit; a crash that counts goes on to noteBlenderSandboxFallback. The calls in flight
 * only add to the crash's detail text. The latch lives in a file, while the exit watch and the
 * call counts are per process, each under its own mutex.
 */
#include "blender/sandbox_fallback.h"

#include <time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blender/paths.h"
#include "mcp/site_events.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr auto kLatchFor = 24h;
constexpr auto kEarlyCrashWithin = 120s;
constexpr auto kRepeatCrashWithin = 3600s;
constexpr size_t kLatchDetailMax = 300;
constexpr size_t kEventDetailMax = 150;

// Orders the threads of this process only; other processes share the file without it.
std::mutex gLatchMu;  // the latch file

struct ExitWatchState {
  std::mutex mu;
  std::set<int64_t> stoppedOnPurpose;                                    // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> lastAbnormal;   // guarded by mu
};
// Never freed, so a detached watch thread can still lock it while the process is tearing down its
// static objects.
ExitWatchState& exitWatch() {
  static ExitWatchState* s = new ExitWatchState();
  return *s;
}

constexpr auto kBrokenCallMemory = 5s;

struct CallsInFlight {
  std::mutex mu;
  std::map<std::string, int> count;                                   // guarded by mu
  std::map<std::string, std::chrono::steady_clock::time_point> broken;  // guarded by mu
};
CallsInFlight& callsInFlight() {
  static CallsInFlight* c = new CallsInFlight();
  return *c;
}

// "2006-01-02T15:04:05Z" (a fraction allowed) as written by rfc3339UTC.
std::optional<std::chrono::system_clock::time_point> parseUTC(const std::string& text) {
  struct tm tm {};
  int consumed = 0;
  // %2d would also take one digit, so the 19 consumed characters enforce the full width:
  // "2006-1-2T15:04:05Z" fills all six fields but stops at 17 and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 || consumed != 19) {
    return std::nullopt;
  }
  std::string rest = text.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return std::nullopt;
    rest = rest.substr(i);
  }
  if (rest != "Z") return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so 2006-01 becomes 106 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string cutBytes(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

std::string blenderSandboxFallbackPath() { return base::joinPath(blenderDataDir(), "sandbox-fallback.json"); }

std::optional<SandboxLatch> blenderSandboxFallbackActive() {
  std::lock_guard lock(gLatchMu);
  auto text = base::readRegularFile(blenderSandboxFallbackPath(), 64 << 10);
  if (!text) return std::nullopt;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return SandboxLatch{"unreadable fallback record", {}};
  std::string reason = doc->value("reason", std::string());
  auto until = parseUTC(doc->contains("until") && (*doc)["until"].is_string() ? (*doc)["until"].get<std::string>()
                                                                              : std::string());
  // A missing, non-string or malformed until arrives here as nullopt. Such a latch has no end: it
  // holds until the file is replaced or removed.
  if (!until) return SandboxLatch{reason, {}};
  // An expired record stays on disk and is ignored; the next fallback overwrites it.
  if (base::clock().wallNow() > *until) return std::nullopt;
  return SandboxLatch{reason, *until};
}

void latchBlenderSandboxFallback(const std::string& reason, const std::string& detail) {
  std::lock_guard lock(gLatchMu);
  const auto now = base::clock().wallNow();
  base::Json doc = base::Json::object();
  doc["reason"] = reason;
  std::string cut = cutBytes(base::trimSpaceCopy(detail), kLatchDetailMax);
  if (!cut.empty()) doc["detail"] = cut;
  doc["at"] = base::rfc3339UTC(now);
  // Each new fallback restarts the full period: latched at 10:00 and again at 15:00, it holds
  // until 15:00 the next day.
  doc["until"] = base::rfc3339UTC(now + kLatchFor);
  if (!base::makeDirs(blenderDataDir(), 0700)) return;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  (void)base::atomicWriteFile(blenderSandboxFallbackPath(), base::dumpJson(doc), opts);
}

void noteBlenderSandboxFallback(const std::string& apiKey, const std::string& reason, const std::string& detail) {
  KLOG("[BLENDER][SANDBOX] falling back to an unconfined Blender ({}): {}", reason, detail);
  latchBlenderSandboxFallback(reason, detail);
  reportBlenderSandboxEvent(apiKey, "fallback_" + reason, detail, 0ms);
}

// Call this before the process is stopped; noted after the exit was judged, the stop would already
// have counted as a crash.
void stopConfinedBlenderOnPurpose(int64_t pid) {
  auto& w = exitWatch();
  std::lock_guard lock(w.mu);
  w.stoppedOnPurpose.insert(pid);
}

void judgeConfinedBlenderExit(const std::string& apiKey, int64_t pid, std::chrono::steady_clock::time_point launched,
                              const base::ExitStatus& status) {
  auto& w = exitWatch();
  std::chrono::nanoseconds ran{};
  bool early = false;
  {
    std::lock_guard lock(w.mu);
    // The pid is removed even when the exit was a success, so it cannot excuse a later process
    // that gets the same number.
    bool onPurpose = w.stoppedOnPurpose.erase(pid) > 0;
    if (onPurpose || status.success()) return;
    const auto now = base::clock().steadyNow();
    ran = now - launched;
    // Compared before lastAbnormal is overwritten, or every exit would look recent. With none
    // before them, two abnormal exits after long runs at 10:00 and 10:40 make the second one a
    // fallback; at 10:00 and 11:10 both are only logged.
    bool recent = w.lastAbnormal && now - *w.lastAbnormal < kRepeatCrashWithin;
    w.lastAbnormal = now;
    early = ran < kEarlyCrashWithin || recent;
  }
  const auto rounded = std::chrono::round<std::chrono::seconds>(ran);
  if (!early) {
    KLOG("[BLENDER][SANDBOX] confined Blender pid={} exited after {}: {}", pid, base::goDuration(rounded), status.text());
    return;
  }
  std::string detail = status.text();
  if (std::string calls = blenderCallsInFlight(); !calls.empty()) {
    detail = fmt::format("{} during {} after {}", detail, calls, base::goDuration(rounded));
  }
  noteBlenderSandboxFallback(apiKey, "early_crash", detail);
}

void watchConfinedBlenderExit(const std::string& apiKey, base::ProcessPtr process,
                              std::chrono::steady_clock::time_point launched) {
  base::startDetachedOrLog("[BLENDER][SANDBOX]", "the sandboxed Blender exit watch", [apiKey, process, launched] {
    auto status = process->wait();
    if (!status) return;
    judgeConfinedBlenderExit(apiKey, process->pid(), launched, *status);
  });
}

void resetBlenderExitWatchForTesting() {
  {
    auto& w = exitWatch();
    std::lock_guard lock(w.mu);
    w.stoppedOnPurpose.clear();
    w.lastAbnormal.reset();
  }
  // The counts stay, because functions handed out for calls still under way will lower them later.
  auto& c = callsInFlight();
  std::lock_guard lock(c.mu);
  c.broken.clear();  // a call an earlier test broke off is not this test's
}

std::function<void(bool)> noteBlenderCallInFlight(const std::string& rawPath) {
  std::string path = rawPath.substr(0, rawPath.find('?'));
  auto& c = callsInFlight();
  {
    std::lock_guard lock(c.mu);
    ++c.count[path];
  }
  // Run the returned function exactly once per call: a second run would take away the count of
  // another call on the same path.
  return [path](bool broken) {
    auto& c = callsInFlight();
    std::lock_guard lock(c.mu);
    // Erased at zero, because blenderCallsInFlight lists a path that has an entry, whatever its
    // number.
    if (--c.count[path] < 1) c.count.erase(path);
    if (broken) c.broken[path] = base::clock().steadyNow();
  };
}

std::string blenderCallsInFlight() {
  auto& c = callsInFlight();
  std::lock_guard lock(c.mu);
  std::set<std::string> paths;
  for (const auto& [p, n] : c.count)
    if (p != "/health") paths.insert(p);
  const auto now = base::clock().steadyNow();
  for (const auto& [p, at] : c.broken)
    if (p != "/health" && now - at < kBrokenCallMemory) paths.insert(p);
  return fmt::format("{}", fmt::join(paths, ","));
}

std::string blenderSandboxEventBody(const std::string& reason, const std::string& detail,
                                    std::chrono::milliseconds duration, const std::string& helperMD5) {
  base::Json body = base::Json::object();
  // Detail and platform travel in general event fields: provider holds the system's name, model
  // the architecture and route_priority the detail.
  body["event_type"] = "blender_sandbox";
  body["source"] = "helper_blender_sandbox";
  body["reason"] = reason;
  body["provider"] = platform::osName();
  body["model"] = platform::archName();
  body["route_priority"] = cutBytes(base::trimSpaceCopy(detail), kEventDetailMax);
  body["duration_ms"] = duration.count();
  body["client"] = {{"helper_md5", helperMD5}, {"arch", platform::archName()}};
  return base::dumpJson(body);
}

std::function<void(const std::string&, const std::string&, const std::string&, std::chrono::milliseconds)>
    reportBlenderSandboxEvent = [](const std::string& apiKey, const std::string& reason, const std::string& detail,
                                   std::chrono::milliseconds duration) {
      std::string key = base::trimSpaceCopy(apiKey);
      if (key.empty()) return;
      base::startDetachedOrLog("[BLENDER][SANDBOX]", "a sandbox report", [key, reason, detail, duration] {
        std::string md5 = platform::helperExecutableHash();
        // Waits up to 20 times 100 ms, 2 seconds in all, for the hash; the event then goes out
        // even with an empty one.
        for (int i = 0; i < 20 && md5.empty(); ++i) {
          std::this_thread::sleep_for(100ms);
          md5 = platform::helperExecutableHash();
        }
        (void)mcp::postSiteAnalyticsEvent(key, blenderSandboxEventBody(reason, detail, duration, md5));
      });
    };

}  // namespace kavrino::blender
