/*
 * Decides whether the config recovery is switched on for this install. An environment setting is
 * asked first; otherwise a recently noted percentage for the key's site is compared with the
 * install's bucket from 0 to 99. The bucket is a hash of a random identifier saved in the user
 * data folder, so an install keeps its answer across restarts, and raising the percentage only
 * adds installs. A lock file makes processes that share the folder agree on one identifier.
 */
#include "runtimes/codex_config_rollout.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "mcp/host_settings.h"
#include "platform/user_dirs.h"
#include "runtimes/codex_fs_errors.h"

namespace kavrino::runtimes {

using namespace std::chrono_literals;

namespace {

struct siteValue {
  int percent = 0;
  std::chrono::system_clock::time_point at;
};

std::mutex gSiteMu;
std::map<std::string, siteValue> gSites;  // guarded by gSiteMu

std::mutex gInstallIDMu;
std::string gInstallID;  // guarded by gInstallIDMu; empty until known
std::atomic<int> gBucket{-1};  // the cached identifier's bucket; -1 until known

std::string hexOf(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index. The high half comes
  // first, so 0xAF becomes "af".
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

base::Result<std::string> readSmall(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open", errno));
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return base::fail(base::errnoError("read", e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so with full reads of 512 bytes the loop ends at 4608.
    if (out.size() > 4096) break;  // far beyond any valid identifier
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string codexRecoveryUserDataDir() {
  if (std::string dir = base::env::trimmed("KAVRINO_USERDATA"); !dir.empty()) return dir;
  std::string config = base::trimSpaceCopy(platform::userConfigDir());
  return config.empty() ? "" : base::joinPath(config, "kavrino");
}

// Anything but a whole number from 0 to 100 is stored as 0, which means off: "25" gives 25, while
// "25.0", "101" and broken JSON give 0. The entry is replaced either way, so a bad value also
// cancels an earlier good one.
void noteCodexConfigRecoverySitePercent(const std::string& site, std::string_view rawValue,
                                        std::chrono::system_clock::time_point at) {
  int percent = 0;
  if (!base::trimSpace(rawValue).empty()) {
    auto v = nlohmann::json::parse(rawValue, nullptr, false);
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n >= 0 && n <= 100) percent = static_cast<int>(n);
    }
  }
  std::lock_guard lock(gSiteMu);
  gSites[site] = siteValue{percent, at};
}

bool codexConfigRecoveryOn(const std::string& apiKey) {
  // The setting wins even with a blank key. A word that is on neither list is ignored and the
  // rollout decides.
  if (auto forced = base::env::lookup("KAVRINO_CODEX_CONFIG_RECOVERY")) {
    std::string v = base::toLowerAscii(base::trimSpace(*forced));
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
    if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "force") return true;
  }
  if (base::trimSpace(apiKey).empty()) return false;
  const std::string site = mcp::codexSpendCheckpointSiteAPIBase(apiKey);
  std::optional<siteValue> entry;
  {
    std::lock_guard lock(gSiteMu);
    if (auto it = gSites.find(site); it != gSites.end()) entry = it->second;
  }
  // Leaves before the bucket is needed, so a site that is off doesn't cause an identifier to be
  // created on disk.
  if (!entry || entry->percent == 0) return false;
  // A percentage older than 15 minutes counts as off until a new one is noted.
  if (base::clock().wallNow() - entry->at > 15min) return false;
  // At 25 percent the buckets 0 to 24 are in; 0 admits none and 100 admits all.
  return codexConfigRecoveryBucket() < entry->percent;
}

int codexConfigRecoveryBucket() {
  // The identifier never changes once known, so neither does its bucket.
  int cached = gBucket.load(std::memory_order_acquire);
  if (cached >= 0) return cached;
  std::string id = codexConfigRecoveryInstallID();
  int bucket = codexConfigRecoveryBucketFor(id);
  if (id != "no-userdata") gBucket.store(bucket, std::memory_order_release);
  return bucket;
}

int codexConfigRecoveryBucketFor(std::string_view installID) {
  // The prefix is part of the hash, so changing it would reshuffle which installs are in.
  std::string d = base::sha256("codex-config-recovery:" + std::string(installID));
  // Reads the first two hash bytes as one number, high byte first: 0x12 and 0x34 make 4660, which
  // is bucket 60.
  unsigned n = (static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1]);
  return static_cast<int>(n % 100);
}

// Accepts 16 to 128 hex digits after trimming and returns the trimmed text, so a newline at the
// end of the file doesn't change the bucket.
std::pair<std::string, bool> validCodexInstallID(std::string_view data) {
  std::string t = base::trimSpaceCopy(data);
  bool ok = t.size() >= 16 && t.size() <= 128 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  return {t, ok};
}

std::string newCodexInstallID() {
  if (auto r = base::secureRandomBytes(16)) return hexOf(*r);
  // Without random bytes, time and process id are hashed instead; 16 bytes of the hash give the
  // same 32 digits.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
  return hexOf(base::sha256(fmt::format("{}:{}", ns, ::getpid())).substr(0, 16));
}

// Flushes the folder entry so that a rename survives a crash. Failures are ignored, since the file
// is already in place by then.
void syncCodexDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

base::Result<std::string> persistCodexInstallID(const std::string& path) {
  const std::string dir = base::dirName(path);
  if (auto s = base::makeDirs(dir, 0700); !s) return base::fail(s.error());
  // The lock is a file of its own because the rename below replaces the identifier file, and a
  // lock held on the old one wouldn't cover its successor.
  const std::string lockPath = path + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::fail(base::errnoError("open", errno));
  base::UniqueFd lock(lockFd);
  const auto start = base::clock().steadyNow();
  for (;;) {
    auto locked = base::tryLockExclusive(lock.get());
    if (locked) break;
    // Only a busy lock is worth waiting for, in steps of 5 ms for about 5 seconds; other errors
    // end the attempt at once.
    if (!locked.error().hasKind("busy")) return base::fail(locked.error());
    if (base::clock().steadyNow() - start >= 5s) return base::fail(codexRecoveryFixedError("install id lock busy"));
    std::this_thread::sleep_for(5ms);
  }

  // Read under the lock, so a process that had to wait takes the identifier the first one wrote
  // instead of replacing it.
  if (auto existing = readSmall(path)) {
    if (auto [id, ok] = validCodexInstallID(*existing); ok) return id;
  }
  // Leftovers of interrupted writes.
  const std::string prefix = base::baseName(path) + ".tmp-";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Writers create these files only while holding the lock, so none found here is still being
      // written. The prefix spares the identifier and its lock file.
      if (std::string_view(e->d_name).starts_with(prefix)) ::unlink(base::joinPath(dir, e->d_name).c_str());
    }
    ::closedir(d);
  }
  const std::string id = newCodexInstallID();
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), id.substr(0, 8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open", errno));
  auto [n, werr] = base::writeAllFd(fd, id);
  // The data is flushed before the rename, so after a crash the final name doesn't point at an
  // unwritten file.
  int syncErr = (!werr && ::fsync(fd) != 0) ? errno : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (werr || syncErr || closeErr) {
    ::unlink(tmp.c_str());
    if (werr) return base::fail(*werr);
    return base::fail(base::errnoError(syncErr ? "fsync" : "close", syncErr ? syncErr : closeErr));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::errnoError("rename", e));
  }
  syncCodexDir(dir);
  auto back = readSmall(path);
  if (!back) return base::fail(back.error());
  if (auto [saved, ok] = validCodexInstallID(*back); ok) return saved;
  return base::fail(codexRecoveryFixedError("install id unreadable after write"));
}

std::string codexConfigRecoveryInstallID() {
  // Held during the file work as well, so threads that ask at the same time wait and get the same
  // identifier.
  std::lock_guard lock(gInstallIDMu);
  if (!gInstallID.empty()) return gInstallID;
  const std::string userData = codexRecoveryUserDataDir();
  if (userData.empty()) return "no-userdata";
  const std::string path = base::joinPath(base::joinPath(userData, "state"), "install-bucket-id");
  auto saved = persistCodexInstallID(path);
  if (saved) {
    gInstallID = *saved;
  } else {
    KLOG("[CODEX][CONFIG] install id not saved ({}); using a per-process id", codexFSErrClassForLog(&saved.error()));
    // Saving can fail, for instance in a read-only folder, although a valid identifier is already
    // there, so the file is read once more without the lock. Otherwise a new identifier serves
    // until the process ends.
    auto existing = readSmall(path);
    std::pair<std::string, bool> valid = existing ? validCodexInstallID(*existing) : std::pair<std::string, bool>{};
    gInstallID = valid.second ? valid.first : newCodexInstallID();
  }
  return gInstallID;
}

void resetCodexConfigRolloutForTesting() {
  {
    std::lock_guard lock(gInstallIDMu);
    gInstallID.clear();
    // The bucket is derived from the identifier, so the two are cleared together.
    gBucket = -1;
  }
  std::lock_guard lock(gSiteMu);
  gSites.clear();
}

}  // namespace kavrino::runtimes
