/*
 * Picks the claude executable to launch and checks that it works. A lookup tries the cached
 * managed path, the managed path itself, the cached global path, PATH and then a list of usual
 * places, and keeps the first hit in a cache guarded by one mutex. A cached global path is used
 * only after the managed one has been tried again, so a managed copy that appears later takes over
 * without an invalidation. The install gate is asked before a managed path is handed out, and its
 * refusal ends the lookup instead of falling back to a global install. The probes at the end run a
 * given path with --version and turn the outcome into a status.
 */
#include "runtimes/claude_discovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/child_env.h"
#include "claude/persistent_process.h"
#include "platform/user_dirs.h"
#include "runtimes/claude_install_gate.h"
#include "runtimes/claude_install_journal.h"

namespace kavrino::runtimes {
namespace {

// Held for a whole lookup, including the gate's checks. Code that holds one of the gate's locks
// must therefore not wait for this one.
std::mutex claudeBinaryCacheMu;
std::string cachedClaudeBinaryPath;       // guarded by claudeBinaryCacheMu
// Has meaning only while the cached path is not empty; the two are set and cleared together.
bool cachedClaudeBinaryIsGlobal = false;  // guarded by claudeBinaryCacheMu

// Follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// inspected.
bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The regular-file test matters because folders usually carry the execute bit too: a folder named
// claude would pass access() alone.
bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Empty and relative entries are passed over: a relative one would depend on our working
// folder and could pick up a planted file.
std::string searchPathForClaude() {
  std::string path = base::env::lookup("PATH").value_or("");
  size_t start = 0;
  // The bound includes path.size() so that a trailing colon is handled: for "/a:" start becomes 3,
  // the size, substr gives an empty entry and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = base::joinPath(dir, "claude");
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// The order is the precedence, since findLocked takes the first place that exists. Without a home
// folder the entries below it are left out.
std::vector<std::string> globalClaudePlaces() {
  std::string home = platform::homeDir();
  std::vector<std::string> out = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"};
  if (!home.empty()) {
    out.push_back(base::joinPath(home, ".npm-global/bin/claude"));
    out.push_back(base::joinPath(home, ".local/bin/claude"));
  }
  out.push_back("/usr/bin/claude");
  if (!home.empty()) {
    std::string nvm = base::joinPath(home, ".nvm/versions/node");
    std::vector<std::string> versions;
    if (DIR* d = ::opendir(nvm.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // stat follows links, so a version folder that is a symbolic link is listed as well.
        if (::stat(base::joinPath(nvm, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) versions.push_back(name);
      }
      ::closedir(d);
    }
    // readdir promises no order, so sorting makes the choice repeatable. It compares text, not
    // numbers: v10 comes before v9.
    std::sort(versions.begin(), versions.end());
    for (const auto& v : versions) out.push_back(base::joinPath(nvm, v + "/bin/claude"));
  }
  return out;
}

// The caller must hold claudeBinaryCacheMu. A refusal by the gate is returned without touching the
// cache, so the same path is considered again next time.
base::Result<std::string> findLocked() {
  if (!cachedClaudeBinaryPath.empty() && !cachedClaudeBinaryIsGlobal) {
    if (fileExists(cachedClaudeBinaryPath)) {
      // Asked even on a cache hit, because an install can begin or fail between two lookups.
      if (auto refused = managedClaudeInstallUnavailableError(cachedClaudeBinaryPath)) return base::fail(*refused);
      return cachedClaudeBinaryPath;
    }
    KLOG("[BINARY] Cached managed binary disappeared: {}", cachedClaudeBinaryPath);
    cachedClaudeBinaryPath.clear();
    cachedClaudeBinaryIsGlobal = false;
  }
  if (auto managed = managedClaudeBinaryPath()) {
    // Comes before the existence test: while an install is under way the file may be absent, and
    // the caller should then see the refusal, not be moved to a global install.
    if (auto refused = managedClaudeInstallUnavailableError(*managed)) return base::fail(*refused);
    if (fileExists(*managed)) {
      // The cache still holds the old global path here, which lets the log tell a switch from a
      // first find.
      if (!cachedClaudeBinaryPath.empty() && cachedClaudeBinaryIsGlobal) {
        KLOG("[BINARY] Managed binary now available at {} (was using global: {})", *managed, cachedClaudeBinaryPath);
      } else {
        KLOG("[BINARY] Using managed binary: {}", *managed);
      }
      cachedClaudeBinaryPath = *managed;
      cachedClaudeBinaryIsGlobal = false;
      return *managed;
    }
    KLOG("[BINARY] Managed binary not found at {} (KAVRINO_USERDATA={})", *managed,
         base::env::lookup("KAVRINO_USERDATA").value_or(""));
  } else {
    KLOG("[BINARY] KAVRINO_USERDATA env var is not set — cannot check for managed binary");
  }
  if (!cachedClaudeBinaryPath.empty() && cachedClaudeBinaryIsGlobal) {
    if (fileExists(cachedClaudeBinaryPath)) return cachedClaudeBinaryPath;
    KLOG("[BINARY] Cached global binary disappeared: {}", cachedClaudeBinaryPath);
    cachedClaudeBinaryPath.clear();
    cachedClaudeBinaryIsGlobal = false;
  }
  if (std::string onPath = searchPathForClaude(); !onPath.empty()) {
    KLOG("[BINARY] WARNING: Using global Claude CLI from PATH: {} (managed binary not available)", onPath);
    cachedClaudeBinaryPath = onPath;
    cachedClaudeBinaryIsGlobal = true;
    return onPath;
  }
  for (const auto& place : globalClaudePlaces()) {
    if (!fileExists(place)) continue;
    KLOG("[BINARY] WARNING: Using global Claude CLI at {} (managed binary not available)", place);
    cachedClaudeBinaryPath = place;
    cachedClaudeBinaryIsGlobal = true;
    return place;
  }
  return base::fail(std::string("claude CLI not found. Install from: ") + kClaudeCodeWebSite);
}

}  // namespace

base::Result<std::string> FindClaudeBinary() {
  std::lock_guard lock(claudeBinaryCacheMu);
  return findLocked();
}

// The next lookup starts from nothing. The gate calls this when it marks the managed install as
// needing recovery.
void InvalidateClaudeBinaryCache() {
  std::lock_guard lock(claudeBinaryCacheMu);
  cachedClaudeBinaryPath.clear();
  cachedClaudeBinaryIsGlobal = false;
}

base::Status probeClaudeVersion(const std::string& path, std::chrono::milliseconds limit) {
  base::SpawnOptions opts;
  opts.path = path;
  opts.args = {"--version"};
  opts.stdinMode = base::Stdio::Null;
  auto r = base::runCapture(opts, limit, std::chrono::seconds(1), nullptr, 1 << 20, true);
  // Tested before the exit status so that the message names the limit instead of the way the child
  // ended.
  if (r && r->timedOut) return base::fail(fmt::format("claude CLI version check timed out after {}", base::goDuration(limit)));
  if (!r) return base::fail(fmt::format("claude CLI found but failed to run: {}\nOutput: ", r.error().text()));
  if (!r->status.success()) {
    return base::fail(fmt::format("claude CLI found but failed to run: {}\nOutput: {}", r->status.text(), r->out));
  }
  return {};
}

base::Status CheckClaudeInstallation() {
  // Held until return, so it covers the probe as well as the lookup. It is taken before
  // FindClaudeBinary takes the cache mutex, as the lock order requires.
  std::shared_lock launch(claude::claudeLaunchLock());
  auto path = FindClaudeBinary();
  if (!path) return base::fail(path.error());
  if (auto st = probeClaudeVersion(*path, std::chrono::seconds(5)); !st) return st;
  std::string home = platform::homeDir();
  // Either file is enough, and only its existence is tested, not its content. With no home folder
  // the result is the not-logged-in error.
  for (const char* name : {".claude/.credentials.json", ".claude/credentials.json"}) {
    if (!home.empty() && fileExists(base::joinPath(home, name))) return {};
  }
  return base::fail("claude CLI installed but not logged in. Run: claude /login");
}

// Consults neither the cache nor the gate, so it can test a file that launches are still being
// refused.
base::Status verifyClaudeBinaryRunsUnlocked(const base::ContextPtr& ctx, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::errnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is a directory", path));
  base::SpawnOptions opts;
  opts.path = path;
  opts.args = {"--version"};
  opts.stdinMode = base::Stdio::Null;
  opts.env = claude::disableClaudeSelfUpdates(base::env::environment());
  auto r = base::runCapture(opts, std::chrono::seconds(15), std::chrono::seconds(1), ctx, 1 << 20, true);
  if (!r) return base::fail(fmt::format("--version probe failed: {} ()", r.error().text()));
  if (r->timedOut || (ctx && ctx->done()) || !r->status.success()) {
    std::string why = r->timedOut ? "signal: killed" : r->status.text();
    // When the context ended and the child did not succeed, the context's error replaces the
    // child's status, so a cancelled probe reads as cancelled and not as a killed process.
    if (ctx && ctx->done() && r->status.success() == false) why = ctx->err()->text();
    return base::fail(fmt::format("--version probe failed: {} ({})", why, base::trimSpace(r->out)));
  }
  return {};
}

}  // namespace kavrino::runtimes
