/*
 * Installs the managed Blender release: takes the install lock, downloads and verifies the
 * archive, unpacks it into a staging folder and renames that into place. runBlenderInstall is the
 * entry that holds the lock, and installBlenderRelease relies on it, since the part file, archive
 * and staging folder have fixed names that two attempts would share. One progress record travels
 * through the steps and is sent on at each change of state. Failures come back as a status, and
 * runBlenderInstall turns them into the final "error" record.
 */
#include "blender/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/install_download.h"
#include "blender/install_hygiene.h"
#include "blender/paths.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// Errors are dropped, and a missing path isn't one. A folder that could not be cleared shows up in
// the step that follows, such as a rename onto it.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::optional<base::FileLock> tryBlenderInstallLock() {
  auto lock = base::FileLock::acquire(nullptr, blenderInstallLockPath(), 200ms, 20ms);
  if (!lock) return std::nullopt;
  // A second descriptor is enough for writing the pid: flock belongs to the open file description,
  // so closing this one doesn't free the lock. Failing to write the pid doesn't fail the locking.
  int fd = ::open(blenderInstallLockPath().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::string pid = fmt::format("{}\n", ::getpid());
    // Emptied first, or a shorter pid would leave old digits behind: "99" written over "12345"
    // would read as 99, a newline and 45.
    if (::ftruncate(fd, 0) == 0) (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
  }
  return std::move(*lock);
}

bool blenderInstallLockHeld() { return base::FileLock::heldByAnyone(blenderInstallLockPath()); }

base::Status verifyBlenderArchive(const std::string& path, const std::string& expected) {
  auto raw = base::sha256File(path);
  if (!raw) return base::fail(raw.error());
  std::string got = base::hexEncode(*raw);
  // Hex digits may come in either case, so the comparison ignores it. The message shows 12
  // characters of each digest, both in lower case.
  if (!base::equalFoldAscii(got, expected)) {
    return base::fail(fmt::format("the Blender download is corrupted (checksum {}, expected {})", got.substr(0, 12),
                                  base::toLowerAscii(expected).substr(0, 12)));
  }
  return {};
}

base::Status downloadBlenderArchive(const blenderRelease& release, const std::string& archivePath,
                                    const std::function<void(int64_t)>& progress,
                                    const std::function<void()>& verifying) {
  const std::string partPath = archivePath + ".part";
  struct stat st {};
  // lstat doesn't follow a symlink, so only a regular file counts. The size is compared first
  // because it is cheap, while the digest needs the whole file read.
  if (::lstat(archivePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == release.Size) {
    if (verifyBlenderArchive(archivePath, release.SHA256)) return {};
    ::unlink(archivePath.c_str());
  }
  std::optional<base::Error> last;
  bool done = false;
  for (const auto& mirror : blenderReleaseMirrors()) {
    // Trailing slashes go so that the join gives exactly one: "host/pub//" becomes "host/pub",
    // then "/series/file" is added.
    std::string root = base::trimSpaceCopy(mirror);
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string url = fmt::format("{}/{}/{}", root, release.seriesDir(), release.File);
    // The empty deadline means no overall time limit. Each mirror gets the same part path, so a
    // later one resumes where an earlier one broke off.
    auto s = downloadWithResumeBy(url, partPath, release.Size, {}, progress);
    if (s) {
      done = true;
      break;
    }
    KLOG("[BLENDER INSTALL] {} failed: {}", url, s.error().text());
    // Only the last mirror's error reaches the caller; the earlier ones are in the log.
    last = s.error();
  }
  if (!done) {
    return base::fail(base::wrap(last ? *last : base::Error("no mirror"), "downloading Blender failed"));
  }
  if (verifying) verifying();
  if (auto v = verifyBlenderArchive(partPath, release.SHA256); !v) {
    ::unlink(partPath.c_str());
    return v;
  }
  // The final name is given only after the digest has matched, so a broken-off download stays
  // under ".part".
  if (::rename(partPath.c_str(), archivePath.c_str()) != 0) return base::fail(base::errnoError("rename", errno));
  return {};
}

base::Status extractBlenderArchive(const blenderRelease& release, const std::string& archivePath,
                                   const std::string& destination) {
  if (release.Kind == "zip") {
    return extractArchiveStrippingTopDir(archivePath, destination, blenderInstallSkip(platform::osName()));
  }
  if (release.Kind == "tar.xz") return extractArchiveStrippingTopDir(archivePath, destination, {});
  // Disk images need the macOS tools; this build has none.
  return base::fail(fmt::format("unknown archive type {}", base::goQuote(release.Kind)));
}

base::Status installBlenderRelease(const blenderRelease& release, const BlenderInstallReport& report) {
  // An executable already in place ends the call without any report; runBlenderInstall then still
  // writes "ready".
  if (blenderFileExists(release.executable())) return {};
  const std::string dir = blenderManagedInstallDir();
  if (auto s = base::makeDirs(dir, 0700); !s) return s;
  const std::string archivePath = base::joinPath(dir, release.File);
  blenderInstallProgress record{"downloading", release.Version, 0, release.Size, "", ""};
  auto send = [&] {
    if (report) report(record);
  };
  send();
  // With a verified archive already on disk neither callback runs, and the record goes from
  // "downloading" straight to "extracting".
  auto got = downloadBlenderArchive(
      release, archivePath,
      [&](int64_t n) {
        record.received = n;
        send();
      },
      [&] {
        record.state = "verifying";
        send();
      });
  if (!got) return got;
  record.state = "extracting";
  send();

  const std::string staging = base::joinPath(dir, ".staging-" + release.Version);
  // An attempt that was killed can leave a half-filled staging folder, whose files would mix with
  // the new ones.
  removeAll(staging);
  if (auto s = base::makeDirs(staging, 0700); !s) return s;
  // On failure just the staging folder goes. The archive stays, so the next attempt can verify and
  // reuse it.
  if (auto s = extractBlenderArchive(release, archivePath, staging); !s) {
    removeAll(staging);
    return base::fail(base::wrap(s.error(), "unpacking Blender failed"));
  }
  // rename can't replace a folder that has content, so the old install is removed first, and only
  // once the new one is fully unpacked.
  removeAll(release.installDir());
  if (::rename(staging.c_str(), release.installDir().c_str()) != 0) {
    // Saved before the cleanup, which can overwrite errno.
    int err = errno;
    removeAll(staging);
    return base::fail(base::errnoError("rename " + staging, err));
  }
  if (!blenderFileExists(release.executable())) {
    return base::fail(fmt::format("the Blender download did not contain {}", base::baseName(release.executable())));
  }
  ::unlink(archivePath.c_str());
  return {};
}

BlenderInstallAttempt runBlenderInstall(const BlenderInstallReport& report) {
  auto release = currentBlenderRelease();
  if (!release) return {true, base::fail(release.error())};
  if (auto s = base::makeDirs(blenderManagedInstallDir(), 0700); !s) return {true, s};
  auto lock = tryBlenderInstallLock();
  if (!lock) return {false, {}};
  // The reporter first: the server's manager must know of a failure before anyone can read
  // it from progress.json, or an install asked for by a caller who just read it joins this
  // ending attempt as if it were still running and is never started.
  auto pass = [&](const blenderInstallProgress& r) {
    if (report) report(r);
    writeBlenderProgress(r);
  };
  auto result = installBlenderRelease(*release, pass);
  if (!result) {
    pass({"error", release->Version, 0, 0, result.error().text(), ""});
  } else {
    // Both sizes are set to the full size, so a reader sees a completed download even when nothing
    // was fetched this time.
    pass({"ready", release->Version, release->Size, release->Size, "", ""});
  }
  lock->release();
  return {true, result};
}

}  // namespace kavrino::blender
