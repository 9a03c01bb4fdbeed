/*
 * Keeps count of who may still read each MCP config file this process wrote, and deletes a file
 * when its last reader is done. A path enters the registry with one hold, further readers add
 * holds, and each hold is given back through the Release returned for it. Retiring a path bars new
 * holds and lets the last release delete the file, while a prune removes an owner's files that
 * have no holds left. Files of other processes are not in the registry; the sweep judges them by
 * the process id in their name or by their age.
 */
#include "extensions/mcp_config_registry.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/thread.h"
#include "session/session.h"
#include "agentenv/mcp_config_file.h"
#include "agentenv/local_settings.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"

namespace kavrino::extensions {
namespace {

constexpr const char* kConfigPrefix = "kavrino-mcp-config-";
// Spares files whose name gives no owner while they are young, since a running process may still
// need them.
constexpr auto kUnownedMinAge = std::chrono::seconds(120);
// Longer than kUnownedMinAge, so a file created just before the first sweep is old enough by the
// second.
constexpr auto kResweepDelay = std::chrono::seconds(180);

// owner is only compared by address, never followed. seq orders the registrations, so that a prune
// can stop at a given point.
struct registeredMCPConfig {
  const session::ClaudeSession* owner = nullptr;
  uint64_t seq = 0;
  int64_t holds = 0;
  bool retired = false;
};

// Not recursive: a Release locks it too, so none may be called while it is held. removeFiles
// mostly runs under it, so whatever that calls must not come back into the registry.
std::mutex gRegistryMu;
std::map<std::string, registeredMCPConfig> gRegistry;  // guarded by gRegistryMu
uint64_t gNextSeq = 0;                                 // guarded by gRegistryMu

void removeFiles(const std::string& path) {
  // With an empty path the second unlink below would hit a file named ".env.sh" in the working
  // directory.
  if (path.empty()) return;
  ::unlink(path.c_str());
  ::unlink((path + ".env.sh").c_str());
  forgetUserMCPConfigBatchWraps(path);
}

// A release of one hold on path, acting on its first call only.
Release releaserFor(const std::string& path) {
  // The flag is shared, because a std::function can be copied: whichever copy is called first
  // gives the hold back, and the others do nothing.
  auto once = std::make_shared<std::once_flag>();
  return [once, path] {
    std::call_once(*once, [&] {
      std::lock_guard lock(gRegistryMu);
      auto it = gRegistry.find(path);
      if (it == gRegistry.end()) return;
      --it->second.holds;
      // Without the retired mark a file with no holds stays, so that it can be held again until a
      // prune or a retire takes it.
      if (it->second.retired && it->second.holds <= 0) {
        gRegistry.erase(it);
        removeFiles(path);
      }
    });
  };
}

}  // namespace

// The "p<pid>-" part is what mcpConfigFileOwnerPID reads back, so the two must change together.
std::string mcpConfigTempPattern(const std::string& tag) {
  return fmt::format("{}p{}-{}-*.json", kConfigPrefix, ::getpid(), tag);
}

Release registerMCPConfigHeld(const session::ClaudeSession& owner, const std::string& rawPath) {
  std::string path = base::trimSpaceCopy(rawPath);
  if (path.empty()) return [] {};
  {
    std::lock_guard lock(gRegistryMu);
    // The record starts with one hold, so no prune can take the file before the caller has its
    // Release. Numbers start at 1, which leaves 0 to mean that nothing was registered yet.
    gRegistry[path] = {&owner, ++gNextSeq, 1, false};
  }
  return releaserFor(path);
}

std::pair<Release, bool> holdMCPConfig(const std::string& rawPath) {
  std::string path = base::trimSpaceCopy(rawPath);
  std::lock_guard lock(gRegistryMu);
  auto it = gRegistry.find(path);
  // The Release returned here does nothing, so a caller may call it without looking at the flag.
  if (it == gRegistry.end() || it->second.retired) return {[] {}, false};
  ++it->second.holds;
  return {releaserFor(path), true};
}

void retireMCPConfig(const std::string& rawPath) {
  std::string path = base::trimSpaceCopy(rawPath);
  if (path.empty()) return;
  std::lock_guard lock(gRegistryMu);
  auto it = gRegistry.find(path);
  // A path the registry does not know has no holds to wait for, so its files go at once.
  if (it == gRegistry.end()) {
    removeFiles(path);
    return;
  }
  it->second.retired = true;
  if (it->second.holds <= 0) {
    gRegistry.erase(it);
    removeFiles(path);
  }
}

// With the same path and a live hold, that hold is handed back untouched. If the new path cannot
// be held, the old hold is still given up and the result is empty.
Release adoptPersistentMCPConfig(const std::string& oldPath, const std::string& newPath, Release held) {
  std::string from = base::trimSpaceCopy(oldPath), to = base::trimSpaceCopy(newPath);
  if (from == to && held) return held;
  Release next;
  if (!to.empty()) {
    auto [release, ok] = holdMCPConfig(to);
    if (ok) next = std::move(release);
  }
  if (held) held();
  return next;
}

void dropPersistentMCPConfig(const std::string& path, Release held) {
  // Retiring comes first, so nobody can take a new hold between the two calls; the release then
  // deletes the file if it was the last.
  retireMCPConfig(path);
  if (held) held();
}

uint64_t mcpConfigSeq() {
  std::lock_guard lock(gRegistryMu);
  return gNextSeq;
}

// A record goes only when it passes every test: this owner, not kept, seq at most upToSeq, not
// retired and no holds. Retired records are left to their last release. Returns the number of
// records removed.
int pruneMCPConfigs(const session::ClaudeSession& owner, uint64_t upToSeq, const std::vector<std::string>& kept) {
  std::vector<std::string> keep;
  for (const auto& k : kept) {
    std::string t = base::trimSpaceCopy(k);
    if (!t.empty()) keep.push_back(std::move(t));
  }
  int count = 0;
  std::lock_guard lock(gRegistryMu);
  for (auto it = gRegistry.begin(); it != gRegistry.end();) {
    const auto& [path, rec] = *it;
    bool isKept = std::find(keep.begin(), keep.end(), path) != keep.end();
    if (rec.owner != &owner || isKept || rec.seq > upToSeq || rec.retired || rec.holds >= 1) {
      ++it;
      continue;
    }
    // path refers into the map node that erase destroys, so it is copied first.
    std::string gone = path;
    it = gRegistry.erase(it);
    removeFiles(gone);
    ++count;
  }
  return count;
}

int pruneMCPConfigsAfterTurn(session::ClaudeSession& session, uint64_t upToSeq) {
  return pruneMCPConfigs(session, upToSeq, {session.GetCodexPersistentMCPPath(), session.GetPersistentMCPPath()});
}

void removeMCPConfigFile(const std::string& rawPath) { removeFiles(base::trimSpaceCopy(rawPath)); }

std::optional<int> mcpConfigFileOwnerPID(const std::string& name) {
  if (!base::startsWith(name, kConfigPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(std::string_view(kConfigPrefix).size());
  if (rest.empty() || rest[0] != 'p') return std::nullopt;
  rest.remove_prefix(1);
  size_t dash = rest.find('-');
  // dash equals the number of characters after the "p". At most 9 digits are accepted, so the
  // largest value, 999999999, fits an int. "p123-chat" has its dash at 3 and gives 123.
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return std::nullopt;
  int pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

int sweepStaleMCPConfigFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  // Names are collected before anything is deleted, so the folder does not change while it is
  // being read. The ".env.sh" companions share the prefix and are judged and counted as files of
  // their own.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (base::startsWith(n, kConfigPrefix)) names.push_back(std::move(n));
  }
  ::closedir(d);
  int self = ::getpid();
  auto now = base::clock().wallNow();
  int removed = 0;
  for (const auto& n : names) {
    std::string path = base::joinPath(folder, n);
    if (auto owner = mcpConfigFileOwnerPID(n)) {
      if (*owner == self || agentenv::mcpConfigOwnerAlive(*owner)) continue;
    } else {
      struct stat st {};
      // lstat takes the age of a link itself, not of the file it points to.
      if (::lstat(path.c_str(), &st) != 0) continue;
      auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // At exactly 120 s a file goes; one with a time in the future has a negative age and stays.
      if (now - modified < kUnownedMinAge) continue;
    }
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::function<void(std::chrono::milliseconds, std::function<void()>)> mcpConfigAfterFunc =
    [](std::chrono::milliseconds delay, std::function<void()> fn) {
      // Timer callbacks must not block: the sweep runs on a task of its own.
      base::scheduleAt(std::chrono::steady_clock::now() + delay,
                       [fn = std::move(fn)] { base::startDetachedOrLog("[MCP]", "the MCP config sweep", fn); });
    };

void startupSecretHousekeeping() {
  std::string folder = base::tempDir();
  if (int n = sweepStaleMCPConfigFiles(folder); n > 0)
    KLOG("[MCP] Removed {} stale MCP config file(s) from the temp dir", n);
  mcpConfigAfterFunc(std::chrono::duration_cast<std::chrono::milliseconds>(kResweepDelay), [folder] {
    if (int n = sweepStaleMCPConfigFiles(folder); n > 0)
      KLOG("[MCP] Removed {} stale MCP config file(s) from the temp dir (delayed sweep)", n);
  });
  if (int n = removeCodexShellSnapshotsWithSecrets(codexHomeCandidates()); n > 0)
    KLOG("[MCP] Removed {} Codex shell snapshot(s) holding MCP server secrets", n);
  std::string settings = agentenv::kavrinoLocalSettingsPath();
  struct stat st {};
  // Only a regular file is changed, because chmod would follow a link to its target. The mask 077
  // finds any right of group or others: 0644 leaves 044, so the mode is tightened.
  if (!settings.empty() && ::lstat(settings.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    ::chmod(settings.c_str(), 0600);
}

std::vector<std::string> registeredMCPConfigsForTesting() {
  std::lock_guard lock(gRegistryMu);
  std::vector<std::string> out;
  for (const auto& [p, r] : gRegistry) out.push_back(p);
  return out;
}

}  // namespace kavrino::extensions
