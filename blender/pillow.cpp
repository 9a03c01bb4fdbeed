/*
 * Installs Pillow for the Blender release in use and lets callers wait for it. The version gives a
 * Python tag, the tag and platform key select a pinned wheel, and the wheel is downloaded, checked
 * against its digest, unpacked into a temporary folder and renamed to its target. The presence of
 * the package on disk is the only sign of completion, shared by the installer, the waiting caller
 * and other processes. A mutex-guarded flag keeps this process to one background install at a
 * time.
 */
#include "blender/pillow.h"
#include "blender/sandbox_launch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <re2/re2.h>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/net/download.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blender/archive.h"
#include "blender/paths.h"
#include "blender/pillow_wheels.h"
#include "blender/release.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxWheelBytes = 32 << 20;
constexpr auto kRunPythonWait = 15s;
constexpr auto kRunPythonPoll = 300ms;

std::mutex gPillowMu;
bool gPillowRunning = false;  // guarded by gPillowMu

// One file can stand for the whole package because the target folder appears by a single rename
// after unpacking has finished. Writing straight into the target would break this test, since the
// file could exist while others are still to come.
bool pillowInstalledAt(const std::string& target) {
  struct stat st {};
  return ::stat(base::joinPath(target, "PIL/__init__.py").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string currentPlatformKey() {
  return blenderPillowPlatformKey(platform::osName(), platform::archName(), false);
}

}  // namespace

std::string blenderExecutableVersionForPillow() {
  // A Blender set by path has no version known here. The empty result yields an empty tag, which
  // turns off both the background install and the wait.
  if (!base::env::trimmed("KAVRINO_BLENDER_PATH").empty()) return "";
  auto release = currentBlenderRelease();
  return release ? release->Version : "";
}

std::string blenderPythonTagForVersion(const std::string& version) {
  for (auto p : {"5.2", "5.3"})
    if (base::startsWith(version, p)) return "cp313";
  for (auto p : {"4.2", "4.3", "4.4", "4.5"})
    if (base::startsWith(version, p)) return "cp311";
  return "";
}

std::string blenderPillowPlatformKey(const std::string& system, const std::string& processor, bool rosetta) {
  if (system == "darwin") return rosetta || processor == "arm64" ? "darwin-arm64" : "darwin-x86_64";
  if (system == "windows") return processor == "arm64" ? "win-arm64" : "win-amd64";
  // Other systems keep their name and only the processor is translated: "linux" with "amd64" gives
  // "linux-x86_64", with "arm64" "linux-aarch64". An unknown processor passes through unchanged
  // and later finds no wheel tag.
  return system + "-" + (processor == "arm64" ? "aarch64" : processor == "amd64" ? "x86_64" : processor);
}

std::optional<std::string> blenderPillowWheelPlatformTag(const std::string& tag, const std::string& platformKey) {
  if (platformKey == "darwin-x86_64") {
    if (tag == "cp311") return "macosx_10_10_x86_64";
    if (tag == "cp314") return "macosx_10_15_x86_64";
    return "macosx_10_13_x86_64";
  }
  if (platformKey == "darwin-arm64") return "macosx_11_0_arm64";
  if (platformKey == "linux-x86_64") return "manylinux_2_27_x86_64.manylinux_2_28_x86_64";
  if (platformKey == "linux-aarch64") return "manylinux_2_27_aarch64.manylinux_2_28_aarch64";
  if (platformKey == "win-amd64") return "win_amd64";
  if (platformKey == "win-arm64") return "win_arm64";
  return std::nullopt;
}

std::optional<std::string> blenderPillowWheelName(const std::string& tag, const std::string& platformKey) {
  auto platformTag = blenderPillowWheelPlatformTag(tag, platformKey);
  // Both the platform tag and a table row are required, so a returned name guarantees that a
  // lookup with the same pair finds its row. The installer relies on this when it dereferences the
  // row without a test.
  if (!platformTag || !blenderPillowWheel({tag, platformKey})) return std::nullopt;
  return fmt::format("pillow-{}-{}-{}-{}.whl", kPillowVersion, tag, tag, *platformTag);
}

std::string blenderPillowTargetDir(const std::string& tag, const std::string& platformKey) {
  return base::joinPath(blenderPythonPackagesDir(), fmt::format("pillow-{}-{}-{}", kPillowVersion, tag, platformKey));
}

const std::vector<std::string>& blenderPillowMirrors() {
  static const std::vector<std::string> mirrors =
      mirrorListSetting("KAVRINO_BLENDER_PILLOW_MIRRORS_FOR_TESTING",
                        {"https://files.pythonhosted.org/packages/", "https://pypi.tuna.tsinghua.edu.cn/packages/",
                         "https://mirrors.aliyun.com/pypi/packages/"});
  return mirrors;
}

std::string mirrorHost(const std::string& base) {
  std::string_view s = base;
  for (auto scheme : {"https://", "http://"}) {
    if (base::startsWith(s, scheme)) {
      s.remove_prefix(std::string_view(scheme).size());
      break;
    }
  }
  // Without a slash, find gives npos and substr keeps all that remains, so a bare host comes back
  // whole.
  return std::string(s.substr(0, s.find('/')));
}

base::Result<std::string> downloadBlenderPillowWheel(const std::string& path, const std::string& digest) {
  std::vector<std::string> failures;
  // Mirrors are tried in order and the first body with the right digest wins. Each failure adds
  // one entry naming the host, and the entries are joined into the final error only when no mirror
  // is left.
  for (const auto& mirror : blenderPillowMirrors()) {
    const std::string host = mirrorHost(mirror);
    base::net::DownloadRequest req;
    req.url = mirror + path;
    req.headers.set("User-Agent", fmt::format("Kavrino-Blender-Helper/{}", kPillowVersion));
    req.timeout = blenderInstallTimings().pillow;
    int status = 0;
    bool tooLarge = false;
    std::string body;
    base::net::DownloadSink sink;
    sink.onResponse = [&](const base::net::DownloadResponse& r) -> base::Status {
      status = r.status;
      return {};
    };
    sink.onBody = [&](std::string_view piece) -> base::Status {
      // The body of an error answer is dropped, so the status can be reported without holding the
      // page in memory.
      if (status != 200) return {};
      // Tested before appending, so the body never grows past 32 MiB (33,554,432 bytes). The flag
      // is needed because the failure returned here also makes the download itself fail.
      if (body.size() + piece.size() > static_cast<size_t>(kMaxWheelBytes)) {
        tooLarge = true;
        return base::fail("wheel too large");
      }
      body.append(piece);
      return {};
    };
    auto got = base::net::download(req, sink);
    // The order of these tests decides the message. An oversized wheel skips this branch although
    // the download failed, passes the status test with 200 and is reported as too large; other
    // transport errors stop here with their own text.
    if (!got && !tooLarge) {
      failures.push_back(fmt::format("{}: {}", host, got.error().text()));
    } else if (status != 200) {
      failures.push_back(fmt::format("{}: HTTP {}", host, status));
    } else if (tooLarge) {
      failures.push_back(host + ": wheel too large");
    } else if (base::hexEncode(base::sha256(body)) != digest) {
      failures.push_back(host + ": checksum mismatch");
    } else {
      return body;
    }
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return base::fail(fmt::format("could not download Pillow ({})", joined));
}

base::Status ensureBlenderPillowInstalled(const std::string& blenderVersion) {
  const std::string tag = blenderPythonTagForVersion(blenderVersion);
  // An unknown Python tag, like a missing wheel row below, counts as success with nothing
  // installed. A success result therefore doesn't prove that PIL can be imported.
  if (tag.empty()) return {};
  const std::string key = currentPlatformKey();
  const std::string target = blenderPillowTargetDir(tag, key);
  if (pillowInstalledAt(target)) return {};
  auto name = blenderPillowWheelName(tag, key);
  if (!name) return {};
  auto row = blenderPillowWheel({tag, key});
  auto wheel = downloadBlenderPillowWheel(row->path + *name, row->sha256);
  if (!wheel) return base::fail(wheel.error());
  if (auto s = base::makeDirs(blenderPythonPackagesDir(), 0700); !s) return s;
  // The temporary folder lies beside the target so that the rename stays within one folder.
  // mkdtemp writes the real name into this string, which is then used for cleanup, unpacking and
  // renaming. It creates the folder as 0700, hence the chmod to 0755.
  std::string tmpl = base::joinPath(blenderPythonPackagesDir(), ".pillow-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::fail(base::errnoError("mkdtemp", errno));
  // Removes the temporary folder on every return below. After a successful rename nothing is left
  // under that name, so the removal has no effect on the installed package.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  ::chmod(tmpl.c_str(), 0755);
  if (auto s = extractBlenderPillowWheel(*wheel, tmpl); !s) return s;
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    // Saved first, because the check that follows makes a system call of its own and may overwrite
    // errno.
    int err = errno;
    if (pillowInstalledAt(target)) return {};  // another process finished first
    return base::fail(base::errnoError("rename " + tmpl, err));
  }
  return {};
}

void startBlenderPillowInstall() {
  const std::string version = blenderExecutableVersionForPillow();
  if (version.empty()) return;
  {
    // The flag is set under the lock before the thread starts, so two launches close together
    // can't both begin an install. The lock is released before the start because the job takes the
    // same mutex to clear the flag.
    std::lock_guard lock(gPillowMu);
    if (gPillowRunning) return;
    gPillowRunning = true;
  }
  auto started = base::startDetached("the Pillow install", [version] {
    if (auto s = ensureBlenderPillowInstalled(version); !s) {
      KLOG("[BLENDER][SANDBOX] background Pillow install failed ({}); agent PIL use will get the numpy fallback hint "
           "until the next launch",
           s.error().text());
    }
    std::lock_guard lock(gPillowMu);
    gPillowRunning = false;
  });
  // When no thread started, the job won't clear the flag, so it is cleared here; otherwise later
  // launches in this process would skip the install.
  if (!started) {
    KLOG("[BLENDER][SANDBOX] {}", started.error().text());
    std::lock_guard lock(gPillowMu);
    gPillowRunning = false;
  }
}

void ensureBlenderPillowForRunPython() {
  const std::string tag = blenderPythonTagForVersion(blenderExecutableVersionForPillow());
  if (tag.empty()) return;
  const std::string target = blenderPillowTargetDir(tag, currentPlatformKey());
  if (pillowInstalledAt(target)) return;
  startBlenderPillowInstall();
  // The background job sends no result back, so the disk is polled every 300 ms until the package
  // appears or 15 s have passed. If an install was already running, the start above returned at
  // once and this waits for that one. The steady clock keeps wall clock changes from altering the
  // limit.
  const auto deadline = base::clock().steadyNow() + kRunPythonWait;
  while (!pillowInstalledAt(target) && base::clock().steadyNow() < deadline) {
    std::this_thread::sleep_for(kRunPythonPoll);
  }
}

bool codeNamesPIL(const std::string& code) {
  // The underscore counts as a word character: "from PIL import Image" matches, while "PILLOW" and
  // "my_PIL" don't. The pattern is compiled once and shared by later calls.
  static const re2::RE2 pattern("\\bPIL\\b");
  return re2::RE2::PartialMatch(code, pattern);
}

}  // namespace kavrino::blender
