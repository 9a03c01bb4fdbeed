/*
 * Deletes old private copies of the Codex runtime from the "runtime" folder beside the managed
 * binary, once in the background after start and once at shutdown. A run sorts the folder's
 * entries, renames stale copies aside under the launch lock, then deletes them and finishes what
 * earlier runs left half done. Whatever cannot be identified, or whose use cannot be determined,
 * stays. Runs exclude one another through a lock file in that folder, and a process-wide flag
 * keeps a background run from moving copies once shutdown has begun. The functions at the end
 * judge or delete a single folder and hold no state.
 */
#include "runtimes/codex_runtime_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "agentenv/helper_health.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_launch_copy.h"
#include "runtimes/codex_runtime_lock.h"
#include "runtimes/hooks.h"

namespace kavrino::runtimes {

// A variable, not a function, so the deletion can be replaced. A replacement must keep the errno
// in its error, because removeCodexRuntimeCopyTree treats ENOENT as already gone.
std::function<base::Status(const std::string& path)> codexCleanupRemoveFile = [](const std::string& path) -> base::Status {
  if (::unlink(path.c_str()) != 0) return base::fail(base::errnoError("remove " + path, errno));
  return {};
};

namespace {

constexpr auto kCleanupStartDelay = std::chrono::seconds(90);
constexpr auto kCleanupRetryPause = std::chrono::seconds(30);
constexpr int kCleanupMaxRuns = 3;
constexpr auto kCleanupBudget = std::chrono::seconds(120);
constexpr auto kCleanupShutdownBudget = std::chrono::seconds(3);
constexpr auto kCleanupCutoff = std::chrono::hours(24);
constexpr auto kCleanupShutdownCutoff = std::chrono::seconds(60);
constexpr auto kCleanupWarmupWait = std::chrono::seconds(3);
constexpr off_t kCleanupMarkerMaxBytes = 256;
constexpr std::string_view kCleanupLockName = ".cleanup.lock";

// Set when shutdown begins and not cleared again, so a background task still waiting gives up on
// its next look.
std::atomic<bool> gCleanupShuttingDown{false};
std::once_flag gCleanupStarted;

struct CleanupEntry {
  std::string name;
  struct stat st {};
  // When false, st holds zeros and must not be read as a mode, size or time.
  bool statOk = false;
};

// Entries of a folder, in name order, with their status (links not followed). nullopt
// when the folder cannot be listed.
std::optional<std::vector<CleanupEntry>> listCleanupFolder(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<CleanupEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    CleanupEntry entry{name};
    // The status is taken relative to the open folder, so it belongs to the entry just listed even
    // if the folder is renamed meanwhile.
    entry.statOk = ::fstatat(::dirfd(d), name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::chrono::system_clock::time_point cleanupMtime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ^([A-Za-z0-9._-]{1,64})-([0-9a-f]{16})$
bool fitsCopyName(std::string_view name) {
  // 18 is the shortest fit: one label character, the dash and 16 hex digits. In
  // "codex-0123456789abcdef" (22 characters) the dash is looked for at index 22 - 17 = 5, leaving
  // the label "codex". Counting from the end lets the label hold dashes itself.
  if (name.size() < 18 || name[name.size() - 17] != '-' || !isLowerHex(name.substr(name.size() - 16))) return false;
  std::string_view label = name.substr(0, name.size() - 17);
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// ^(.+)\.(cleanup|remnant)-([0-9]{1,10})$ → the name before the move.
std::optional<std::string> movedAsideOriginal(std::string_view name) {
  // Counts digits from the end. "codex-0123456789abcdef.cleanup-4242" has 4; what remains ends in
  // ".cleanup-", and cutting that gives "codex-0123456789abcdef". A plain copy name whose hash
  // happens to end in digits has no such suffix and gives nullopt.
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits]))) ++digits;
  if (digits < 1 || digits > 10) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - digits);
  for (std::string_view suffix : {".cleanup-", ".remnant-"}) {
    if (rest.size() > suffix.size() && base::endsWith(rest, suffix)) {
      return std::string(rest.substr(0, rest.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

// Ignoring case errs towards keeping: a folder that differs from the current copy's name only in
// case is treated as the current one.
bool sameCopyName(std::string_view a, std::string_view b) { return base::toLowerAscii(a) == base::toLowerAscii(b); }

bool codexRuntimeLooksExecutable(const CleanupEntry& e) {
  if (base::endsWith(base::toLowerAscii(e.name), ".exe")) return true;
  return e.statOk && S_ISREG(e.st.st_mode) && (e.st.st_mode & 0111) != 0;
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::fail(base::errnoError(fmt::format("rename {} {}", from, to), errno));
  }
  return {};
}

std::chrono::milliseconds cleanupTestDelay() {
  // Read once per process; later changes to the variable have no effect. The whole text must be a
  // number: "5s" or an unset variable gives -1, and a negative value means the normal delays
  // apply, while 0 means no wait.
  static const std::chrono::milliseconds delay = [] {
    std::string v = base::env::trimmed("KAVRINO_CODEX_CLEANUP_START_DELAY_FOR_TESTING");
    int64_t ms = -1;
    if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms); ec != std::errc() || p != v.data() + v.size())
      ms = -1;
    return std::chrono::milliseconds(ms);
  }();
  return delay;
}

// One cleaning pass, used for a single run(). The rename before the delete is the core of it: the
// launch lock is needed just for the quick renames, and a copy being deleted no longer stands
// under the name a launch would look for. r_ gathers the counts and the reason for stopping.
class CleanupRun {
 public:
  explicit CleanupRun(bool shutdown) : shutdown_(shutdown) {}

  codexRuntimeCleanupResult run() {
    try {
      body();
    } catch (const std::exception& e) {
      KLOG("[CODEX][RUNTIME-CLEANUP] stopped by a panic: {}", e.what());
      // Replaces an earlier reason, unlike skip(). The counts gathered up to the exception are
      // still returned.
      r_.skipped = "panic";
    }
    return r_;
  }

 private:
  bool budgetGone() {
    // Once expired, it stays expired for the rest of the run. The steady clock keeps a change of
    // the system time from stretching or cutting the budget.
    if (base::clock().steadyNow() > deadline_) r_.budget_expired = true;
    return r_.budget_expired;
  }
  void skip(std::string_view why) {
    // The first reason wins. runCleanupTask relies on this: "launch_lock_held" must survive a
    // later "budget" for the run to be tried again.
    if (r_.skipped.empty()) r_.skipped = why;
  }
  std::string movedPath(const std::string& name, std::string_view kind) const {
    // The process id makes the name, as in "codex-0123456789abcdef.cleanup-4242", and
    // movedAsideOriginal can take it apart again in a later run.
    return base::joinPath(root_, fmt::format("{}.{}-{}", name, kind, ::getpid()));
  }

  void body() {
    deadline_ = base::clock().steadyNow() + (shutdown_ ? std::chrono::nanoseconds(kCleanupShutdownBudget)
                                                       : std::chrono::nanoseconds(kCleanupBudget));
    auto now = base::clock().wallNow();
    auto P = managedCodexBinaryPath();
    if (!P) return skip("no_managed_runtime");
    root_ = base::joinPath(base::dirName(*P), "runtime");
    struct stat st {};
    // Checked before the lock, since the lock file lives inside this folder.
    if (::lstat(root_.c_str(), &st) != 0) return skip("no_runtime_folder");
    if (std::string reason = codexRuntimeRootUnsafe(root_); !reason.empty()) {
      KLOG("[CODEX][RUNTIME-CLEANUP] not cleaning: the runtime folder is not a plain folder ({})", reason);
      return skip("root_" + reason);
    }
    auto lock = base::FileLock::tryAcquire(base::joinPath(root_, std::string(kCleanupLockName)));
    // Does not wait for another cleaner. The lock is held until body() returns, so it covers the
    // deletes as well.
    if (!lock) return skip(lock.error().hasKind("busy") ? "another_cleaner" : "lock_file_unavailable");
    auto currentDir = codexRuntimeCopyDir(*P);
    // Without the current copy's name it could not be told from a stale one, so nothing is
    // touched.
    if (!currentDir) return skip("current_unknown");
    const std::string current = base::baseName(*currentDir);
    auto entries = listCleanupFolder(root_);
    if (!entries) return skip("unreadable");
    // File times are wall-clock times, so the cutoff is too. A background run spares what changed
    // in the last 24 hours, a shutdown run just the last 60 seconds.
    cutoff_ = now - (shutdown_ ? std::chrono::nanoseconds(kCleanupShutdownCutoff)
                               : std::chrono::nanoseconds(kCleanupCutoff));

    std::vector<std::string> stale, remnantList;
    for (const auto& e : *entries) {
      if (budgetGone()) return skip("budget");
      const std::string path = base::joinPath(root_, e.name);
      bool isCurrent = sameCopyName(e.name, current);
      if (e.name == kCleanupLockName) continue;
      // At shutdown the current copy is not spared here: it goes on as a candidate, and only the
      // checks on its content and use can keep it.
      if (isCurrent && !shutdown_) {
        ++r_.kept_current;
        continue;
      }
      // Stray files and links land here and are kept; a link is not followed to whatever it points
      // at.
      if (!codexRuntimeIsPlainDir(path)) {
        ++r_.kept_unknown;
        continue;
      }
      // Must come before the test for a plain copy name, because a moved-aside name does not fit
      // that pattern and would be counted as unknown. A leftover of the current copy is kept.
      if (auto original = movedAsideOriginal(e.name)) {
        if (fitsCopyName(*original) && !sameCopyName(*original, current) && codexRuntimeCopyIdentified(path)) {
          remnantList.push_back(e.name);
        } else {
          ++r_.kept_unknown;
        }
        continue;
      }
      if (!fitsCopyName(e.name) || !codexRuntimeCopyIdentified(path)) {
        ++r_.kept_unknown;
        continue;
      }
      ++r_.candidates;
      // The age test is skipped for the current copy, which gets this far only at shutdown; a copy
      // made a moment ago may then go too.
      if (!isCurrent && codexRuntimeCopyChangedSince(path, cutoff_)) {
        ++r_.kept_recent;
        continue;
      }
      auto [inUse, known] = codexRuntimeCopyInUse(path);
      // No answer about use counts as in use.
      if (inUse || !known) ++r_.kept_in_use;
      else stale.push_back(e.name);
    }

    std::vector<std::string> moved;
    if (!stale.empty() && !budgetGone()) moveAside(*P, current, stale, moved);
    // Also called when nothing was moved, and then does nothing; leftovers of earlier runs are
    // still finished below.
    deleteMoved(current, moved);
    finishRemnants(remnantList);
  }

  void moveAside(const std::string& P, const std::string& current, const std::vector<std::string>& stale,
                 std::vector<std::string>& moved) {
    // A launch that is copying holds this lock. The background task takes this reason as a sign to
    // try again later.
    auto copyLock = tryCodexRuntimeCopyLock(P);
    if (!copyLock) return skip("launch_lock_held");
    if (gCleanupShuttingDown.load() && !shutdown_) return skip("shutting_down");
    // The current copy may have changed between the first look and taking the lock, and the stale
    // list could then hold the new one. So the name is worked out again under the lock, and a
    // difference ends the move.
    auto again = codexRuntimeCopyDir(P);
    if (!again || !sameCopyName(base::baseName(*again), current)) return skip("current_changed");
    for (const auto& name : stale) {
      if (budgetGone()) return skip("budget");
      // A rename that fails leaves the copy in place, counted as in use.
      if (renamePath(base::joinPath(root_, name), movedPath(name, "cleanup"))) moved.push_back(name);
      else ++r_.kept_in_use;
    }
  }

  void deleteMoved(const std::string& current, const std::vector<std::string>& moved) {
    for (size_t i = 0; i < moved.size(); ++i) {
      const std::string& name = moved[i];
      const std::string from = movedPath(name, "cleanup");
      const std::string home = base::joinPath(root_, name);
      // A second look, because a process may have started from the copy between the first look and
      // the rename. It still works after the rename, as running files are matched by device and
      // inode, not by path.
      auto [inUse, known] = codexRuntimeCopyInUse(from);
      bool changed = !sameCopyName(name, current) && codexRuntimeCopyChangedSince(from, cutoff_);
      bool outOfTime = budgetGone();
      // Any doubt sends the copy back to its own name, where a launch can find it again.
      if (inUse || !known || changed || outOfTime) {
        if (outOfTime) skip("budget");
        if (auto st = renamePath(from, home); !st) {
          KLOG("[CODEX][RUNTIME-CLEANUP] could not move a kept copy back (a later cleanup restores it): {}",
               st.error().text());
          ++r_.failed;
        } else if (inUse || !known) {
          ++r_.kept_in_use;
        } else {
          ++r_.kept_recent;
        }
        if (outOfTime) {
          // Out of time: the copies not yet looked at go back as well, without further checks and
          // without being counted.
          for (size_t j = i + 1; j < moved.size(); ++j) {
            (void)renamePath(movedPath(moved[j], "cleanup"), base::joinPath(root_, moved[j]));
          }
          return;
        }
        continue;
      }
      codexRuntimeTreeRemoval removal = removeCodexRuntimeCopyTree(from);
      r_.bytes_freed += removal.bytesFreed;
      if (removal.status) {
        // Status and removedSomething together tell three outcomes apart: gone completely, partly
        // deleted, or untouched.
        ++r_.removed;
      } else if (removal.removedSomething) {
        // A partly deleted copy must not return to its own name, where it would pass for a whole
        // one. If this rename fails, the ".cleanup-" name stays, and later runs recognise that as
        // well.
        if (!renamePath(from, movedPath(name, "remnant"))) ++r_.failed;
        ++r_.remnants;
        KLOG("[CODEX][RUNTIME-CLEANUP] a stale copy was only partly removed; a later cleanup finishes it: {}",
             removal.status.error().text());
      } else if (!renamePath(from, home)) {
        // Nothing was deleted, so the copy is still whole and can go back under its name.
        ++r_.failed;
      } else {
        ++r_.kept_in_use;
      }
    }
  }

  void finishRemnants(const std::vector<std::string>& remnants) {
    for (const auto& name : remnants) {
      if (budgetGone()) return skip("budget");
      const std::string path = base::joinPath(root_, name);
      // These folders carry a moved-aside name already, so no launch lock is taken, but a process
      // may still run from one.
      auto [inUse, known] = codexRuntimeCopyInUse(path);
      if (inUse || !known) {
        ++r_.kept_in_use;
        continue;
      }
      codexRuntimeTreeRemoval removal = removeCodexRuntimeCopyTree(path);
      r_.bytes_freed += removal.bytesFreed;
      if (removal.status) ++r_.remnants_done;
      else ++r_.remnants;
    }
  }

  const bool shutdown_;
  codexRuntimeCleanupResult r_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::system_clock::time_point cutoff_;
  std::string root_;
};

void runCleanupTask() {
  auto delay = cleanupTestDelay();
  std::this_thread::sleep_for(delay.count() >= 0 ? delay : std::chrono::milliseconds(kCleanupStartDelay));
  codexRuntimeCleanupResult result;
  for (int run = 1; run <= kCleanupMaxRuns; ++run) {
    if (gCleanupShuttingDown.load()) {
      result = codexRuntimeCleanupResult{.skipped = "shutting_down"};
    } else {
      result = runCodexRuntimeCleanup(false);
    }
    // Only a held launch lock is worth another try, up to three runs; other reasons end the loop
    // at once.
    if (result.skipped != "launch_lock_held") break;
    std::this_thread::sleep_for(delay.count() >= 0 ? delay : std::chrono::milliseconds(kCleanupRetryPause));
  }
  KLOG("[CODEX][RUNTIME-CLEANUP] {} bytes_freed={}", result.summary(), result.bytes_freed);
  // Runs that found nothing to act on or report, such as one that met only the current copy, are
  // logged but not posted.
  if (result.candidates > 0 || result.remnants_done > 0 || result.kept_unknown > 0 || result.remnants > 0) {
    agentenv::helperHealthEventPoster("helper_runtime_cleanup", result.skipped.empty() ? "done" : result.skipped,
                                     result.summary(), result.bytes_freed, result.removed);
  }
}

}  // namespace

std::string codexRuntimeCleanupResult::summary() const {
  // The short form, such as "skipped=another_cleaner", is for runs that stopped before they met a
  // candidate or an unknown entry; otherwise the counts are shown along with the reason.
  if (!skipped.empty() && candidates == 0 && kept_unknown == 0) return "skipped=" + skipped;
  return fmt::format(
      "candidates={} removed={} kept_current={} kept_in_use={} kept_recent={} kept_unknown={} remnants={} "
      "remnants_done={} failed={} budget_expired={} skipped={}",
      candidates, removed, kept_current, kept_in_use, kept_recent, kept_unknown, remnants, remnants_done, failed,
      budget_expired, skipped);
}

bool codexRuntimeShuttingDown() { return gCleanupShuttingDown.load(); }

codexRuntimeCleanupResult runCodexRuntimeCleanup(bool shutdown) { return CleanupRun(shutdown).run(); }

// On by default: just the value "0" turns it off, so "false" leaves it on.
bool codexRuntimeCleanupEnabled() { return base::env::trimmed("KAVRINO_CODEX_RUNTIME_CLEANUP") != "0"; }

void startCodexRuntimeCleanup() {
  // Tested before call_once, so a call made while the clean-up is turned off does not use up the
  // single start.
  if (!codexRuntimeCleanupEnabled()) return;
  std::call_once(gCleanupStarted, [] { base::startDetachedOrLog("[CODEX]", "the runtime copy clean-up", runCleanupTask); });
}

void cleanupCodexRuntimeCopies() {
  // Set before waiting, so that a background run that has not yet begun its renames stops instead
  // of competing with the shutdown run.
  gCleanupShuttingDown = true;
  // A warm-up that is still copying would be writing into the folder, so cleaning has to wait
  // until it has stopped.
  if (!runtimeHooks().stopCodexLaunchWarmup(kCleanupWarmupWait)) {
    KLOG("[CODEX] warm-up still copying after 3s; leaving runtime copies to the next start's cleanup");
    return;
  }
  codexRuntimeCleanupResult result = runCodexRuntimeCleanup(true);
  KLOG("[CODEX][RUNTIME-CLEANUP] shutdown: {} bytes_freed={}", result.summary(), result.bytes_freed);
}

// Returns an empty string when the folder may be cleaned, otherwise the reason. It walks from the
// folder up to the user data folder and demands a real directory at each step, so that a link on
// the way cannot lead the deletes elsewhere.
std::string codexRuntimeRootUnsafe(const std::string& root) {
  std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (userData.empty()) return "no_userdata";
  auto absUser = base::absPath(userData);
  auto absRoot = base::absPath(root);
  if (!absUser || !absRoot) return "outside_userdata";
  const std::string& top = *absUser;
  const std::string& cur0 = *absRoot;
  // The slash matters: with user data "/data", the folder "/database/runtime" starts with "/data"
  // but not with "/data/". The user data folder itself is refused too.
  if (cur0 == top || !base::startsWith(cur0, top == "/" ? top : top + "/")) return "outside_userdata";
  std::string cur = cur0;
  for (;;) {
    if (!codexRuntimeIsPlainDir(cur)) return "redirected";
    // Tested after the check above, so the user data folder must be a real directory as well. For
    // "/data/bin/runtime" the steps are that path, "/data/bin" and "/data".
    if (cur == top) return "";
    std::string parent = base::dirName(cur);
    if (parent == cur) return "outside_userdata";
    cur = parent;
  }
}

bool codexRuntimeIsPlainDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool codexRuntimeMarkerValid(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCleanupMarkerMaxBytes) return false;
  auto fd = base::openRegularNoFollow(path);
  if (!fd) return false;
  // One byte more than the limit, so a file that grew past 256 bytes after the size check reads as
  // longer and cannot match by its first part.
  char buf[kCleanupMarkerMaxBytes + 1];
  ssize_t n = ::read(*fd, buf, sizeof buf);
  ::close(*fd);
  return n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == kCodexRuntimeCopyMarker;
}

// One foreign entry, such as a subfolder, a link or an unknown file name, is enough to refuse the
// whole folder. An empty folder is refused too, as it has neither a marker nor a codex executable.
bool codexRuntimeCopyIdentified(const std::string& folder) {
  auto entries = listCleanupFolder(folder);
  if (!entries) return false;
  bool marker = false, executable = false;
  for (const auto& e : *entries) {
    if (!e.statOk || !S_ISREG(e.st.st_mode)) return false;
    // Such names are tolerated but prove nothing: a folder with no other entries is not
    // identified.
    if (base::startsWith(e.name, ".codex-runtime-")) continue;
    if (e.name == kCodexRuntimeCopyMarkerName) {
      if (!codexRuntimeMarkerValid(base::joinPath(folder, e.name))) return false;
      marker = true;
    } else if (e.name == "codex" || e.name == "codex.exe") {
      executable = true;
    } else if (e.name != "codex-code-mode-host" && e.name != "codex-code-mode-host.exe") {
      return false;
    }
  }
  return marker || executable;
}

// Anything that cannot be read counts as changed, which keeps the copy. The folder's own time is
// included because adding or removing an entry changes it.
bool codexRuntimeCopyChangedSince(const std::string& folder, std::chrono::system_clock::time_point cutoff) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || cleanupMtime(st) > cutoff) return true;
  auto entries = listCleanupFolder(folder);
  if (!entries) return true;
  for (const auto& e : *entries) {
    // The marker's own time says nothing about use of the copy, so rewriting it does not make the
    // copy recent.
    if (e.name == kCodexRuntimeCopyMarkerName) continue;
    if (!e.statOk || cleanupMtime(e.st) > cutoff) return true;
  }
  return false;
}

// Gives the device and inode of the files being run, which identify a file regardless of its path.
// Processes that end during the scan drop out when their stat fails.
base::Result<std::set<std::pair<dev_t, ino_t>>> codexRunningExecutables() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::fail(base::errnoError("open /proc", errno));
  std::set<std::pair<dev_t, ino_t>> out;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (name == self) continue;
    // Following the link gives the file the process runs, also after a rename of its
    // folder; processes of other users cannot be read and are passed over.
    struct stat st {};
    if (::stat(("/proc/" + std::string(name) + "/exe").c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  ::closedir(d);
  return out;
}

// The pair is (in use, known). Known is false when the folder or the process list could not be
// read; the first value then means nothing, and callers must keep the copy.
std::pair<bool, bool> codexRuntimeCopyInUse(const std::string& folder) {
  auto entries = listCleanupFolder(folder);
  if (!entries) return {false, false};
  // One look at the process table for the whole folder.
  auto running = codexRunningExecutables();
  if (!running) {
    KLOG("[CODEX][RUNTIME-CLEANUP] process list unavailable (keeping copies): {}", running.error().text());
    return {false, false};
  }
  for (const auto& e : *entries) {
    if (!e.statOk || !S_ISREG(e.st.st_mode)) continue;
    if (running->count({e.st.st_dev, e.st.st_ino}) != 0) return {true, true};
  }
  return {false, true};
}

codexRuntimeTreeRemoval removeCodexRuntimeCopyTree(const std::string& folder) {
  codexRuntimeTreeRemoval out;
  auto entries = listCleanupFolder(folder);
  if (!entries) {
    out.status = base::fail(base::errnoError("open " + folder, errno));
    return out;
  }
  // The whole listing is checked before the first delete, so a folder with an unexpected entry is
  // left untouched.
  for (const auto& e : *entries) {
    if (!e.statOk || !S_ISREG(e.st.st_mode)) {
      out.status = base::fail(fmt::format("unexpected entry {} in a runtime copy", base::goQuote(e.name)));
      return out;
    }
  }
  // The order decides what a failure leaves behind. "codex" goes first: if that delete fails,
  // nothing is gone yet and the caller can put the copy back whole. The marker goes last, so that
  // a half-deleted folder can still be identified.
  auto rank = [](const CleanupEntry& e) {
    if (e.name == kCodexRuntimeCopyMarkerName) return 3;
    if (base::toLowerAscii(e.name) == "codex") return 0;
    return codexRuntimeLooksExecutable(e) ? 1 : 2;
  };
  std::stable_sort(entries->begin(), entries->end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  bool markerWritten = false;
  for (const auto& e : *entries) {
    const std::string path = base::joinPath(folder, e.name);
    // From the first deletion on, the codex executable may be missing and can no longer identify
    // the folder. The marker is written before the next delete, so that a run cut short here can
    // be finished by a later one.
    if (out.removedSomething && !markerWritten) {
      markCodexRuntimeCopy(folder);
      markerWritten = true;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The entry may have been replaced since the listing, so its type is checked again right
    // before the delete.
    if (!S_ISREG(st.st_mode)) {
      out.status = base::fail(fmt::format("entry {} changed type", base::goQuote(e.name)));
      return out;
    }
    if (auto s = codexCleanupRemoveFile(path); !s) {
      // Someone else deleted it first: the goal is reached, but neither the bytes nor the removal
      // are counted as ours.
      if (s.error().sysErrno() != ENOENT) {
        out.status = s;
        return out;
      }
      continue;
    }
    out.bytesFreed += st.st_size;
    out.removedSomething = true;
  }
  const std::string marker = base::joinPath(folder, std::string(kCodexRuntimeCopyMarkerName));
  struct stat st {};
  // Covers a marker that was written above and so was not in the listing. If it was listed, the
  // loop has deleted it already and lstat finds nothing. Left in place, it would make the rmdir
  // below fail.
  if (markerWritten && ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto s = codexCleanupRemoveFile(marker); !s && s.error().sysErrno() != ENOENT) {
      out.status = s;
      return out;
    }
  }
  // rmdir takes only an empty folder, so a file that appeared after the listing makes this fail
  // and is not deleted with the rest.
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
    out.status = base::fail(base::errnoError("remove " + folder, errno));
  }
  return out;
}

}  // namespace kavrino::runtimes
