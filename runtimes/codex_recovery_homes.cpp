/*
 * Builds, checks, reuses and deletes the numbered folders that stand in for the user's Codex home.
 * Preparation takes a home's shared lock before it verifies the highest-numbered one against an
 * allow list and a size limit. If that home won't do, it creates the next number, links and
 * verifies it, and pins it before letting go of idle holds and pruning. gHolds keeps the lock
 * descriptors and gPins counts claims, both under gHomesMu, while use by chats is read from the
 * session registry. Deletion backs off unless it gets the exclusive lock.
 */
#include "runtimes/codex_recovery_homes.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "agentenv/session_manager.h"
#include "feed/context_usage.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_fs_errors.h"
#include "session/session.h"

namespace kavrino::runtimes {

using namespace std::chrono_literals;

namespace {

// Accepted at the top of a home only as regular files; a folder or link with one of these names
// still fails verification.
const std::vector<std::string> kHomeEntries = {"installation_id",     ".sandbox_migration", ".personality_migration",
                                               "models_cache.json",   "version.json",       "session_index.jsonl",
                                               ".kavrino-in-use",     ".kavrino-start",     ".codex-global-state.json"};
const std::vector<std::string> kScratchDirs = {"tmp", ".tmp", "log", "cache"};
constexpr int kMaxRemoveDepth = 64;

std::mutex gHomesMu;
// The open descriptor is the shared lock itself: erasing an entry lets another process prune the
// home. Keys are plain strings, so callers must spell a path the same way each time.
std::map<std::string, base::UniqueFd> gHolds;  // guarded by gHomesMu
std::map<std::string, int> gPins;              // guarded by gHomesMu

std::mutex gStartMu;  // one start on any recovery home at a time in this process
std::atomic<int64_t> gStartWaitNs{std::chrono::nanoseconds(30s).count()};

base::Error fixed(const char* text) { return codexRecoveryFixedError(text); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool isStateDatabase(const std::string& name) {
  static const RE2 re(R"(^[a-z][a-z_]*_[0-9]+\.sqlite(-wal|-shm|-journal)?$)");
  return RE2::FullMatch(name, re);
}

std::string inUseMarkerPath(const std::string& home) { return home + ".in-use"; }
std::string startPath(const std::string& home) { return home + ".start"; }

// O_NOFOLLOW makes a link at the path an error. O_CLOEXEC matters because a flock belongs to the
// open file: a spawned program that inherited the descriptor would keep the lock alive after this
// process closed its own.
int openLockFile(const std::string& path, bool create) {
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
}

// The names in a folder (without "." and ".."); an error when it cannot be listed.
base::Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fail(base::errnoError("open " + dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Takes an optional sign: home-12 gives 12, while home-abc and a bare home- give nothing. At most
// 18 digits are accepted, so stoll can't overflow and the caller can add 1 without a check.
std::optional<int64_t> homeNumber(std::string_view name) {
  if (!name.starts_with("home-")) return std::nullopt;
  name.remove_prefix(5);
  bool negative = false;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    negative = name[0] == '-';
    name.remove_prefix(1);
  }
  if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t n = std::stoll(std::string(name));
  return negative ? -n : n;
}

// Closes a held marker (ending its shared lock) unless the home is pinned. gHomesMu held.
void releaseLocked(const std::string& home) {
  if (gPins.count(home) != 0) return;
  gHolds.erase(home);
}

// Adds up st_size, the apparent length rather than disk blocks, so a sparse file counts in full.
int64_t ownBytesAt(int dirFd, int depth) {
  if (depth > kMaxRemoveDepth) return 0;
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return 0;
  }
  int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_LNK) continue;
    if (e->d_type == DT_DIR) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += ownBytesAt(sub, depth + 1);
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {  // file systems that give no d_type
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += ownBytesAt(sub, depth + 1);
    }
  }
  ::closedir(d);
  return total;
}

// Empties the folder open at dirFd (which it closes) without following any link.
base::Status removeBelow(int dirFd, int depth) {
  if (depth > kMaxRemoveDepth) {
    ::close(dirFd);
    return base::fail(fixed("recovery home too deep"));
  }
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    int e = errno;
    ::close(dirFd);
    return base::fail(base::errnoError("open", e));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  base::Status first;
  auto note = [&](base::Status s) {
    // Keeps the earliest error: in a tree that is too deep, the refusal at level 65 survives the
    // "not empty" failures that follow as the parents are tried.
    if (!s && first) first = s;
  };
  const int fd = ::dirfd(d);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Opening relative to fd with O_NOFOLLOW makes a folder that was replaced by a link fail
      // here, instead of leading the deletion into the link's target.
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        // Swapped for a link or a file since the query: remove that entry itself.
        if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
        if (errno != ENOENT) note(base::fail(base::errnoError("open", errno)));
        continue;
      }
      note(removeBelow(sub, depth + 1));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        note(base::fail(base::errnoError("remove", errno)));
      continue;
    }
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      int e = errno;
      if (e == EISDIR) {  // became a folder meanwhile: empty it the same way
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) note(removeBelow(sub, depth + 1));
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        e = errno;
      }
      note(base::fail(base::errnoError("remove", e)));
    }
  }
  ::closedir(d);
  return first;
}

}  // namespace

std::string codexConfigRecoveryRoot() {
  std::string userData = codexRecoveryUserDataDir();
  return userData.empty() ? "" : base::joinPath(userData, "codex-config-recovery");
}

// Compares cleaned path text and resolves no links. For a root R, R/home-1 gives "home-1" and
// counts, R itself gives "." and does not, and a sibling gives "../name" and does not.
bool isCodexConfigRecoveryHome(const std::string& path) {
  const std::string root = codexConfigRecoveryRoot();
  if (root.empty() || base::trimSpace(path).empty()) return false;
  std::string rel = std::filesystem::path(base::cleanPath(path)).lexically_relative(base::cleanPath(root)).string();
  return !rel.empty() && rel != "." && !rel.starts_with("..");
}

// Sorts by number, not text, so home-10 follows home-9 and the last element is the newest. Files
// and links with a home name are left out; an unreadable root gives an empty list.
std::vector<std::string> listCodexConfigRecoveryHomes(const std::string& root) {
  std::vector<std::pair<int64_t, std::string>> found;
  auto names = listNames(root);
  if (!names) return {};
  for (const auto& name : *names) {
    auto n = homeNumber(name);
    if (!n) continue;
    struct stat st {};
    std::string path = base::joinPath(root, name);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    found.emplace_back(*n, path);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

// stat follows links, so this compares the folders finally reached, by device and inode. A missing
// or dangling side gives false.
bool sameCodexDirTarget(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Status linkCodexRecoveryEntry(const std::string& target, const std::string& link) {
  int rc;
  do rc = ::symlink(target.c_str(), link.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(base::errnoError(fmt::format("symlink {} {}", target, link), errno));
  return {};
}

base::Result<std::string> readCodexDirLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::errnoError("lstat " + path, errno));
  if (!S_ISLNK(st.st_mode)) return base::fail(base::errnoError("readlink " + path, EINVAL));
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::fail(base::errnoError("readlink " + path, errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Fails with EINVAL unless the path is itself a link, so a real folder standing in a link's place
// is kept.
base::Status removeCodexDirLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::errnoError("lstat " + path, errno));
  if (!S_ISLNK(st.st_mode)) return base::fail(base::errnoError("remove " + path, EINVAL));
  if (::unlink(path.c_str()) != 0) return base::fail(base::errnoError("remove " + path, errno));
  return {};
}

// Judges one top-level entry by name and type. The history names pass here whatever they are,
// since verifyCodexConfigRecoveryHome checks their type and target afterwards.
base::Status codexConfigRecoveryEntryAllowed(const std::string& home, const std::string& name) {
  if (contains(codexRecoveryLinkedDirs, name)) return {};
  const std::string path = base::joinPath(home, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // gone since the listing
    return base::fail(fixed("recovery home holds an entry the engine does not create"));
  }
  if (name == "skills") {
    if (!S_ISDIR(st.st_mode)) return base::fail(fixed("recovery home skills is not a plain folder"));
    auto inner = listNames(path);
    if (!inner) return base::fail(fixed("recovery home skills can't be listed"));
    for (const auto& n : *inner) {
      struct stat sst {};
      if (n != ".system" || ::lstat(base::joinPath(path, n).c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode))
        return base::fail(fixed("recovery home holds a skill that is not the engine's own"));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) return base::fail(fixed("recovery home holds an unexpected link"));
  if (S_ISREG(st.st_mode) && (contains(kHomeEntries, name) || isStateDatabase(name))) return {};
  if (S_ISDIR(st.st_mode) && contains(kScratchDirs, name)) return {};
  return base::fail(fixed("recovery home holds an entry the engine does not create"));
}

base::Status verifyCodexConfigRecoveryHome(const std::string& home, const std::string& userCodexHome) {
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail(fixed("recovery home is not a plain folder"));
  auto names = listNames(home);
  if (!names) return base::fail(fixed("recovery home can't be listed"));
  for (const auto& name : *names)
    if (auto s = codexConfigRecoveryEntryAllowed(home, name); !s) return s;
  // The listing can't reveal a link that is absent, so the required names are looked up one by
  // one; a missing one also fails.
  for (const auto& name : codexRecoveryLinkedDirs) {
    struct stat lst {};
    const std::string link = base::joinPath(home, name);
    if (::lstat(link.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return base::fail(fixed("a history entry is not a link"));
    if (!sameCodexDirTarget(link, base::joinPath(userCodexHome, name)))
      return base::fail(fixed("a history link points elsewhere"));
  }
  return {};
}

int64_t codexConfigRecoveryHomeOwnBytes(const std::string& home) {
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return ownBytesAt(fd, 0);
}

// Tells whether the path still names the file behind fd. A lock file can be unlinked and made
// again between open and lock, and the lock then sits on a file that newcomers won't open.
bool codexSameOpenFile(int fd, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Stores one descriptor per home, not a count, so a single release ends the hold however often
// this was called. It doesn't wait for the lock: an exclusive lock elsewhere gives false at once,
// and only a replaced marker is retried.
bool holdCodexConfigRecoveryHome(const std::string& home) {
  std::lock_guard lock(gHomesMu);
  if (gHolds.count(home) != 0) return true;
  const std::string marker = inUseMarkerPath(home);
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::UniqueFd fd(openLockFile(marker, true));
    if (!fd.valid()) return false;
    if (!base::tryLockShared(fd.get())) return false;
    if (codexSameOpenFile(fd.get(), marker)) {
      gHolds.emplace(home, std::move(fd));
      return true;
    }
  }
  return false;
}

void pinCodexConfigRecoveryHome(const std::string& home) {
  std::lock_guard lock(gHomesMu);
  ++gPins[home];
}

// Undoes one pin; surplus calls and an empty path do nothing. The hold stays open for
// dropCodexConfigRecoveryHoldIfUnused or releaseUnusedCodexConfigRecoveryHolds to close.
void unpinCodexConfigRecoveryHome(const std::string& home) {
  if (home.empty()) return;
  std::lock_guard lock(gHomesMu);
  auto it = gPins.find(home);
  if (it == gPins.end()) return;
  if (it->second > 1) --it->second;
  else gPins.erase(it);
}

std::set<std::string> codexConfigRecoveryHomesInUseBySessions() {
  std::set<std::string> homes;
  agentenv::sessionManager().visitSessions([&](session::ClaudeSession& s) {
    std::lock_guard lock(s.mu);
    if (s.codexClient && !s.codexPersistentCodexHome.empty()) homes.insert(s.codexPersistentCodexHome);
  });
  return homes;
}

// The session answer can be out of date once gHomesMu is taken. A pin covers that gap, so keep the
// home pinned until its session lists it.
void dropCodexConfigRecoveryHoldIfUnused(const std::string& home) {
  if (codexConfigRecoveryHomesInUseBySessions().count(home) != 0) return;
  std::lock_guard lock(gHomesMu);
  releaseLocked(home);
}

void releaseUnusedCodexConfigRecoveryHolds(const std::string& keep) {
  std::set<std::string> inUse = codexConfigRecoveryHomesInUseBySessions();
  inUse.insert(keep);
  std::lock_guard lock(gHomesMu);
  // Names are copied first because releaseLocked erases from gHolds, which would invalidate a loop
  // running over the map.
  std::vector<std::string> held;
  for (const auto& [home, fd] : gHolds) held.push_back(home);
  for (const auto& home : held)
    if (inUse.count(home) == 0) releaseLocked(home);
}

// The returned function must be called, and on the same thread, as std::mutex demands: dropping it
// closes the file but leaves gStartMu locked, which blocks later starts on other homes too. With
// an empty path or a start file that can't be opened, no lock is held and the function does
// nothing.
std::function<void()> lockCodexRecoveryHomeStart(const std::string& home) {
  if (home.empty()) return [] {};
  gStartMu.lock();
  base::UniqueFd fd(openLockFile(startPath(home), true));
  if (!fd.valid()) {
    gStartMu.unlock();
    return [] {};
  }
  const auto start = base::clock().steadyNow();
  const auto wait = std::chrono::nanoseconds(gStartWaitNs.load());
  // The lock is tried before the clock is read, so even a zero wait gets one attempt. After the
  // limit gStartMu is still held, so starts within this process stay in order.
  while (!base::tryLockExclusive(fd.get())) {
    if (base::clock().steadyNow() - start >= wait) break;  // go on without the file lock
    std::this_thread::sleep_for(50ms);
  }
  struct held {
    std::once_flag once;
    base::UniqueFd fd;
  };
  auto state = std::make_shared<held>();
  state->fd = std::move(fd);
  return [state] {
    std::call_once(state->once, [&] {
      state->fd.reset();
      gStartMu.unlock();
    });
  };
}

void removeCodexConfigRecoveryLockFile(const std::string& path) {
  base::UniqueFd fd(openLockFile(path, false));
  if (!fd.valid()) return;
  if (base::tryLockExclusive(fd.get()) && codexSameOpenFile(fd.get(), path)) ::unlink(path.c_str());
}

base::Status removeCodexTreeNoFollow(const std::string& dir, int depth) {
  if (depth > kMaxRemoveDepth) return base::fail(fixed("recovery home too deep"));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::errnoError("open", errno));
  }
  auto s = removeBelow(fd, depth);
  if (!s) return s;
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return base::fail(base::errnoError("remove", errno));
  return {};
}

// History links go first. If one of those names is a plain folder, removeCodexDirLink fails and
// the recursive deletion never starts, so files written into a real sessions folder survive.
base::Status removeCodexConfigRecoveryHome(const std::string& home) {
  for (const auto& name : codexRecoveryLinkedDirs) {
    const std::string link = base::joinPath(home, name);
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) continue;
    if (auto s = removeCodexDirLink(link); !s) return s;
  }
  return removeCodexTreeNoFollow(home, 0);
}

void pruneCodexConfigRecoveryHome(const std::string& home) {
  {
    // An early exit for homes this process uses. If one is taken up after this check, its shared
    // lock still defeats the exclusive attempt below, as flock also conflicts between separate
    // opens in one process.
    std::lock_guard lock(gHomesMu);
    if (gHolds.count(home) != 0 || gPins.count(home) != 0) return;
  }
  const std::string marker = inUseMarkerPath(home);
  {
    base::UniqueFd fd(openLockFile(marker, true));
    if (!fd.valid()) return;
    if (!base::tryLockExclusive(fd.get()) || !codexSameOpenFile(fd.get(), marker)) return;
    const std::string inner = base::joinPath(home, ".kavrino-in-use");
    base::UniqueFd innerFd(openLockFile(inner, false));
    if (innerFd.valid() && !base::tryLockExclusive(innerFd.get())) return;
    innerFd.reset();
    if (auto s = removeCodexConfigRecoveryHome(home); !s)
      KLOG("[CODEX][CONFIG] recovery home {} not removed ({}); kept for a later try", base::baseName(home),
           codexFSErrClassForLog(&s.error()));
  }
  // Lock files go only once the home is confirmed gone. The block above has to close its
  // descriptor first, or its own exclusive lock would stop the marker's removal.
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0 && errno == ENOENT) {
    removeCodexConfigRecoveryLockFile(startPath(home));
    removeCodexConfigRecoveryLockFile(marker);
  }
}

void pruneCodexConfigRecoveryHomes(const std::string& root) {
  auto homes = listCodexConfigRecoveryHomes(root);
  // Spares the last two of the sorted list: with homes 3, 5 and 9, only 3 is tried.
  for (size_t i = 0; i + 2 < homes.size(); ++i) pruneCodexConfigRecoveryHome(homes[i]);
  auto names = listNames(root);
  if (!names) return;
  for (const auto& name : *names) {
    if (::fnmatch("home-*.in-use", name.c_str(), 0) != 0) continue;
    // Cuts the 7 characters of ".in-use", so home-3.in-use gives home-3. This pass clears lock
    // files left without a home; one about to be created keeps its marker because its maker
    // already holds the shared lock.
    const std::string home = base::joinPath(root, name.substr(0, name.size() - 7));
    struct stat st {};
    if (::lstat(home.c_str(), &st) == 0 || errno != ENOENT) continue;
    removeCodexConfigRecoveryLockFile(startPath(home));
    removeCodexConfigRecoveryLockFile(inUseMarkerPath(home));
  }
}

// Reusing a home returns early, so idle holds are released and old homes pruned only when this
// call creates one itself. The caller owes one unpin for each success.
base::Result<std::string> prepareCodexConfigRecoveryHome() {
  const std::string root = codexConfigRecoveryRoot();
  if (root.empty()) return base::fail(fixed("no Kavrino user data folder"));
  const std::string userHome = feed::codexHomeDir();
  // Otherwise new homes would link to folders inside a recovery home instead of the user's own
  // history.
  if (isCodexConfigRecoveryHome(userHome)) return base::fail(fixed("CODEX_HOME is itself a recovery home"));
  if (auto s = base::makeDirs(root, 0700); !s) return base::fail(s.error());
  for (const auto& name : codexRecoveryLinkedDirs) {
    std::string dir = base::joinPath(userHome, name);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) continue;
    if (auto s = base::makeDirs(dir, 0700); !s) return base::fail(s.error());
  }

  auto homes = listCodexConfigRecoveryHomes(root);
  int64_t next = 1;
  if (!homes.empty()) {
    const std::string& top = homes.back();
    next = *homeNumber(base::baseName(top)) + 1;
    // Held before it is checked, so no pruner can remove it between verification and use. A
    // locked, altered or oversized home leads on to the next number; exactly 256 MiB still passes.
    if (holdCodexConfigRecoveryHome(top)) {
      if (verifyCodexConfigRecoveryHome(top, userHome) &&
          codexConfigRecoveryHomeOwnBytes(top) <= kCodexRecoveryHomeMaxBytes) {
        pinCodexConfigRecoveryHome(top);
        return top;
      }
      dropCodexConfigRecoveryHoldIfUnused(top);
    }
  }
  const std::string home = base::joinPath(root, fmt::format("home-{}", next));
  // Locking the marker before mkdir means the new folder is never open to a pruner without a hold.
  if (!holdCodexConfigRecoveryHome(home)) return base::fail(fixed("new recovery home is locked by another helper"));
  if (::mkdir(home.c_str(), 0700) != 0) {
    int e = errno;
    // Something took this number after the listing, and shared locks let two makers hold it
    // together. Its links may not be in place yet, so verification is repeated 40 times, 50 ms
    // apart, for about 2 seconds.
    if (e == EEXIST) {
      for (int i = 0; i < 40; ++i) {
        if (verifyCodexConfigRecoveryHome(home, userHome)) {
          pinCodexConfigRecoveryHome(home);
          return home;
        }
        std::this_thread::sleep_for(50ms);
      }
      dropCodexConfigRecoveryHoldIfUnused(home);
      return base::fail(fixed("recovery home being created by another helper did not become ready"));
    }
    dropCodexConfigRecoveryHoldIfUnused(home);
    return base::fail(base::errnoError("mkdir", e));
  }
  for (const auto& name : codexRecoveryLinkedDirs) {
    auto s = linkCodexRecoveryEntry(base::joinPath(userHome, name), base::joinPath(home, name));
    if (!s && s.error().sysErrno() != EEXIST) {
      dropCodexConfigRecoveryHoldIfUnused(home);
      return base::fail(base::wrap(s.error(), "link " + name));
    }
  }
  if (auto s = verifyCodexConfigRecoveryHome(home, userHome); !s) {
    dropCodexConfigRecoveryHoldIfUnused(home);
    return base::fail(s.error());
  }
  // Pinned first, so a release on another thread can't close the hold while no session lists the
  // home yet.
  pinCodexConfigRecoveryHome(home);
  releaseUnusedCodexConfigRecoveryHolds(home);
  pruneCodexConfigRecoveryHomes(root);
  return home;
}

bool codexConfigRecoveryHomeHeldForTesting(const std::string& home) {
  std::lock_guard lock(gHomesMu);
  return gHolds.count(home) != 0;
}

int codexConfigRecoveryHomePinsForTesting(const std::string& home) {
  std::lock_guard lock(gHomesMu);
  auto it = gPins.find(home);
  return it == gPins.end() ? 0 : it->second;
}

// Closing the descriptors ends the shared locks, so this process can then prune those homes as an
// outsider would.
void resetCodexConfigRecoveryHomesForTesting() {
  std::lock_guard lock(gHomesMu);
  gHolds.clear();
  gPins.clear();
}

void setCodexRecoveryStartWaitForTesting(std::chrono::nanoseconds wait) { gStartWaitNs = wait.count(); }

}  // namespace kavrino::runtimes
