/*
 * Decides whether the sandbox is switched off on this system by asking sources in a fixed order:
 * the environment word, a fresh fetch, the value this run fetched earlier, then the copy on disk.
 * A successful fetch updates both stores, so they only answer when a later fetch fails. Stored
 * values belong to one site base and are not used for another. When no source answers, the result
 * is off, with a reason to tell.
 */
#include "blender/sandbox_switch.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/path.h"
#include "blender/paths.h"
#include "mcp/host_settings.h"
#include "mcp/service_endpoints.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

std::string lowerTrimmed(std::string_view s) { return base::toLowerAscii(base::trimSpaceCopy(s)); }

struct SwitchRun {
  std::mutex mu;
  std::map<std::string, SandboxSystems> last;  // guarded by mu; per site base, fetched this run
};
// Allocated once and not deleted, so the mutex and map stay valid for threads still running while
// the process exits.
SwitchRun& switchRun() {
  static SwitchRun* r = new SwitchRun();
  return *r;
}

}  // namespace

// nullopt means no answer, whether the fetch failed or the field is absent or not a string, and
// sends the caller to the stored values. A string naming no system is an answer: an empty set,
// which leaves the sandbox on.
std::function<std::optional<SandboxSystems>(const std::string&)> fetchBlenderSandboxKillSwitch =
    [](const std::string& siteBase) -> std::optional<SandboxSystems> {
  auto doc = mcp::fetchDesktopRuntimeConfig(siteBase);
  if (!doc) return std::nullopt;
  auto it = doc->find("blender_os_sandbox_disabled");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return parseBlenderSandboxDisabled(it->get<std::string>());
};

std::function<std::string(const std::string&)> blenderSandboxSiteBase = [](const std::string& key) {
  return mcp::codexSpendCheckpointSiteAPIBase(key);
};

// Only whole words count, after trimming and lowercasing: "win11, mac, windows" yields just
// "windows".
SandboxSystems parseBlenderSandboxDisabled(const std::string& text) {
  SandboxSystems out;
  for (auto item : base::split(text, ',')) {
    std::string w = lowerTrimmed(item);
    if (w == "*" || w == "all") {
      out.insert({"linux", "darwin", "windows"});
    } else if (w == "linux") {
      out.insert("linux");
    } else if (w == "macos" || w == "darwin") {
      out.insert("darwin");
    } else if (w == "win" || w == "windows") {
      out.insert("windows");
    }
  }
  return out;
}

std::optional<bool> blenderSandboxOverride() {
  std::string w = lowerTrimmed(base::env::get("KAVRINO_BLENDER_SANDBOX"));
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  return std::nullopt;
}

std::string blenderSandboxKillCachePath() { return base::joinPath(blenderDataDir(), "sandbox-flag.json"); }

// Best effort: a folder or file that cannot be written is passed over, and the decision just made
// from the fetched value still stands.
void saveBlenderSandboxKill(const std::string& siteBase, const SandboxSystems& disabled) {
  base::Json doc = base::Json::object();
  doc["base"] = siteBase;
  doc["disabled"] = base::Json::array();
  for (const auto& s : disabled) doc["disabled"].push_back(s);
  doc["at"] = base::rfc3339UTC(base::clock().wallNow());
  if (!base::makeDirs(blenderDataDir(), 0700)) return;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  (void)base::atomicWriteFile(blenderSandboxKillCachePath(), base::dumpJson(doc), opts);
}

std::optional<SandboxSystems> loadBlenderSandboxKill(const std::string& siteBase) {
  auto text = base::readRegularFile(blenderSandboxKillCachePath(), 64 << 10);
  if (!text) return std::nullopt;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto b = doc->find("base");
  auto d = doc->find("disabled");
  // One file serves whichever base was saved last, so a copy written for another base counts as no
  // copy.
  if (b == doc->end() || !b->is_string() || b->get<std::string>() != siteBase) return std::nullopt;
  if (d == doc->end() || !d->is_array()) return std::nullopt;
  SandboxSystems out;
  for (const auto& e : *d)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

SandboxSwitch blenderSandboxSwitch(const std::string& apiKey) {
  if (auto o = blenderSandboxOverride()) return {!*o, ""};
  const std::string system = platform::osName();
  std::string key = base::trimSpaceCopy(apiKey);
  if (key.empty()) {
    KLOG("[BLENDER][SANDBOX] no Kavrino key to read the sandbox flag; failing open (unconfined)");
    return {true, "sandbox switch unknown"};
  }
  const std::string siteBase = blenderSandboxSiteBase(key);
  // The fetch runs before the lock is taken, so a slow network call does not hold up other threads
  // reading this run's values.
  auto fetched = fetchBlenderSandboxKillSwitch(siteBase);
  auto& run = switchRun();
  if (fetched) {
    {
      std::lock_guard lock(run.mu);
      run.last[siteBase] = *fetched;
    }
    saveBlenderSandboxKill(siteBase, *fetched);
    return {fetched->count(system) > 0, ""};
  }
  {
    std::lock_guard lock(run.mu);
    if (auto it = run.last.find(siteBase); it != run.last.end()) {
      KLOG("[BLENDER][SANDBOX] sandbox flag fetch failed; using this run's last value");
      return {it->second.count(system) > 0, ""};
    }
  }
  if (auto disk = loadBlenderSandboxKill(siteBase)) {
    KLOG("[BLENDER][SANDBOX] sandbox flag fetch failed; using the value saved on disk");
    return {disk->count(system) > 0, ""};
  }
  KLOG("[BLENDER][SANDBOX] sandbox flag unknown (fetch failed, nothing cached); failing open (unconfined)");
  return {true, "sandbox switch unknown"};
}

bool blenderSandboxMaybeOn() {
  if (auto o = blenderSandboxOverride()) return *o;
  auto& run = switchRun();
  std::lock_guard lock(run.mu);
  // Nothing fetched yet counts as off, in line with the fail-open answer above.
  if (run.last.empty()) return false;
  return run.last.begin()->second.count(platform::osName()) == 0;
}

void resetBlenderSandboxSwitchForTesting() {
  auto& run = switchRun();
  std::lock_guard lock(run.mu);
  run.last.clear();
}

}  // namespace kavrino::blender
