/*
 * Installs one pinned add-on archive below the add-ons folder and tells whether it is there. The
 * archive is downloaded and checked, unpacked into a staging folder beside the target, given its
 * version marker and then renamed, so the target name appears with complete content. That marker
 * is what later calls read to decide that nothing needs doing. A mutex covers threads of this
 * process, while a random tag in the archive and staging names keeps separate processes apart.
 */
#include "blender/rbxmonkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/dir_root.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/download.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/archive.h"
#include "blender/sandbox_launch.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddonFolder = "roblox_animations";
constexpr const char* kMarkerName = ".kavrino-version";
constexpr int64_t kPinnedSize = 555978;
// The published archive's SHA-256 (lower-case hex) and its release address: empty until both
// are taken from the release itself.
constexpr const char* kPinnedDigest = "";
constexpr const char* kDefaultURL = "";

// Held through the download too, so a second caller waits and then finds the marker.
std::mutex gInstallMu;

std::string releaseURL() {
  std::string url = base::env::trimmed("KAVRINO_RBXMONKEY_URL");
  return url.empty() ? std::string(kDefaultURL) : url;
}

// Text that std::stoll rejects or that overflows falls back to the constant; trailing text is
// ignored, so "12ab" gives 12.
int64_t pinnedSize() {
  std::string v = base::env::trimmed("KAVRINO_RBXMONKEY_SIZE_FOR_TESTING");
  if (v.empty()) return kPinnedSize;
  try {
    return std::stoll(v);
  } catch (...) {
    return kPinnedSize;
  }
}

std::string pinnedDigest() {
  std::string v = base::toLowerAscii(base::env::trimmed("KAVRINO_RBXMONKEY_SHA256_FOR_TESTING"));
  return v.empty() ? kPinnedDigest : v;
}

// Removes a name of the add-ons folder, never following a link.
void removeBelow(const std::string& addons, const std::string& name) {
  if (auto root = base::openRealDirRoot(addons, addons)) (void)base::rootRemoveAll(*root, name);
}

// Early returns leave the archive and staging folder behind; ensureRBXMonkeyAddon clears both
// whatever the result.
base::Status installInto(const std::string& addons, const std::string& archive, const std::string& staging) {
  if (auto s = downloadRBXMonkey(archive); !s) return s;
  if (::mkdir(staging.c_str(), 0755) != 0) return base::fail(base::errnoError("mkdir " + staging, errno));
  if (auto s = extractZipKeepingPaths(archive, staging); !s) return s;
  // lstat does not follow links, so a link named __init__.py is refused.
  struct stat st{};
  if (::lstat(base::joinPath(staging, "__init__.py").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail("the RBXMonkey download has no __init__.py");
  }
  const std::string marker = base::joinPath(staging, kMarkerName);
  // Unpacked content may already hold this name: a link makes the open fail, and a regular file is
  // emptied first.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("create " + marker, errno));
  const std::string version = kRBXMonkeyVersion;
  const bool written = ::write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size());
  // Saved now because close may overwrite errno.
  const int err = errno;
  if (::close(fd) != 0 || !written) return base::fail(base::errnoError("write " + marker, written ? errno : err));
  // rename cannot replace a folder that has entries, so the previous copy goes first.
  removeBelow(addons, kAddonFolder);
  const std::string target = base::joinPath(addons, kAddonFolder);
  if (::rename(staging.c_str(), target.c_str()) != 0) return base::fail(base::errnoError("rename " + staging, errno));
  return {};
}

}  // namespace

std::string rbxMonkeyVersionMarker() {
  return base::joinPath(base::joinPath(blenderAddonsDir(), kAddonFolder), kMarkerName);
}

bool rbxMonkeyInstalled() {
  auto marker = base::readRegularFile(rbxMonkeyVersionMarker(), 4096);
  return marker && base::trimSpace(*marker) == kRBXMonkeyVersion;
}

// Digest and address are checked before the file is created. A failed transfer or check leaves the
// file at path, so the caller has to delete it.
base::Status downloadRBXMonkey(const std::string& path) {
  const int64_t size = pinnedSize();
  const std::string digest = pinnedDigest();
  if (digest.empty()) return base::fail("the RBXMonkey release digest is not pinned in this build");
  if (releaseURL().empty()) return base::fail("the RBXMonkey release address is not set (KAVRINO_RBXMONKEY_URL)");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("create " + path, errno));
  base::Sha256Stream hash;
  int64_t copied = 0;
  bool overCap = false;
  int status = 0;
  base::net::DownloadRequest req;
  req.url = releaseURL();
  req.timeout = 60s;
  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& r) -> base::Status {
    status = r.status;
    if (status != 200) return base::fail(fmt::format("GitHub returned HTTP {}", status));
    return {};
  };
  sink.onBody = [&](std::string_view piece) -> base::Status {
    // At most one byte past the pinned size is kept: enough to know the body is too long.
    const int64_t room = size + 1 - copied;
    // With a size of 555978 and 555970 bytes copied, room is 9: a 100-byte piece is cut to 9 and
    // overCap is set.
    if (static_cast<int64_t>(piece.size()) > room) {
      piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      overCap = true;
    }
    // write may take fewer bytes than asked, and an interrupted call is repeated from the same
    // offset.
    for (size_t done = 0; done < piece.size();) {
      ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fail(base::errnoError("write " + path, errno));
      done += static_cast<size_t>(w);
    }
    hash.update(piece);
    copied += static_cast<int64_t>(piece.size());
    if (overCap) return base::fail("the body is longer than the pinned archive");
    return {};
  };
  auto got = base::net::download(req, sink);
  // close can report a write error that came late, so its result counts as well.
  const int closeErr = ::close(fd) != 0 ? errno : 0;
  // An over-long body passes by this branch and is reported as a checksum failure below.
  if (!got && !overCap) {
    if (status != 0 && status != 200) return base::fail(fmt::format("GitHub returned HTTP {}", status));
    return base::fail(got.error());
  }
  if (closeErr != 0) return base::fail(base::errnoError("close " + path, closeErr));
  if (overCap || copied != size || base::hexEncode(hash.finish()) != digest) {
    return base::fail("the RBXMonkey download failed its checksum");
  }
  return {};
}

base::Status ensureRBXMonkeyAddon() {
  if (rbxMonkeyInstalled()) return {};
  std::lock_guard lock(gInstallMu);
  // Another thread may have finished the install while this one waited for the mutex.
  if (rbxMonkeyInstalled()) return {};
  const std::string addons = blenderAddonsDir();
  if (auto s = base::makeDirs(addons, 0700); !s) return s;
  auto random = base::secureRandomBytes(6);
  if (!random) return base::fail(random.error());
  const std::string tag = base::hexEncode(*random);
  const std::string archiveName = ".rbxmonkey-" + tag + ".zip";
  const std::string stagingName = ".roblox_animations-" + tag;
  auto result = installInto(addons, base::joinPath(addons, archiveName), base::joinPath(addons, stagingName));
  ::unlink(base::joinPath(addons, archiveName).c_str());
  // After a successful rename the staging name no longer exists, so this matters for failed
  // installs.
  removeBelow(addons, stagingName);
  return result;
}

}  // namespace kavrino::blender
