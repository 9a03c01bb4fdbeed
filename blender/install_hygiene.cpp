/*
 * Keeps two listed adapter libraries out of a managed Windows install and recognises launches that
 * application control refused. The one skip list serves both the filter handed to the unpacker and
 * the sweep before a launch, which deletes copies already on disk. The sweep unlinks nothing until
 * blenderInstallFolderIsPlain has accepted the parent folder, so a linked folder cannot redirect a
 * deletion. Its failures are logged and swallowed, which lets the launch go on.
 */
#include "blender/install_hygiene.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "base/env.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/release.h"

namespace kavrino::blender {
namespace {

// Lower case, forward slashes, relative to the install folder: blenderInstallSkipsFile compares
// with paths brought to that form, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 2> kSkipList = {"blender.shared/ur_adapter_level_zero.dll",
                                                       "blender.shared/ur_adapter_level_zero_v2.dll"};
constexpr std::array<uint32_t, 2> kAppControlCodes = {4551u, 0xC0E90002u};

// The path of folder below root, or nothing when it is not below it.
std::optional<std::string> relativeBelow(const std::string& root, const std::string& folder) {
  std::string r = base::cleanPath(root), f = base::cleanPath(folder);
  // The empty check also guards the two [0] reads.
  if (r.empty() || f.empty() || (r[0] == '/') != (f[0] == '/')) return std::nullopt;
  if (f == r) return ".";
  // The closing slash keeps "/data/blender2" from counting as below "/data/blender"; for the root
  // "/" a second slash would match no path.
  std::string prefix = r == "/" ? "/" : r + "/";
  if (!base::startsWith(f, prefix)) return std::nullopt;
  return f.substr(prefix.size());
}

}  // namespace

bool blenderKeepsAllFiles() { return base::env::trimmed("KAVRINO_BLENDER_KEEP_ALL_FILES") == "1"; }

bool blenderInstallSkipsFile(const std::string& system, const std::string& archivePath) {
  if (system != "windows") return false;
  std::string p = base::replaceAll(archivePath, "\\", "/");
  size_t a = p.find_first_not_of('/');
  // An empty path or one of slashes only names no file; substr at npos would throw.
  if (a == std::string::npos) return false;
  size_t b = p.find_last_not_of('/');
  p = base::toLowerAscii(p.substr(a, b - a + 1));
  for (auto e : kSkipList)
    if (p == e) return true;
  return false;
}

ArchiveSkip blenderInstallSkip(const std::string& system) {
  if (system != "windows" || blenderKeepsAllFiles()) return {};
  return [system](const std::string& path) { return blenderInstallSkipsFile(system, path); };
}

base::Status blenderInstallFolderIsPlain(const std::string& installRoot, const std::string& folder) {
  auto rel = relativeBelow(installRoot, folder);
  if (!rel) return base::fail("the folder is outside Kavrino's Blender install");
  std::string at = base::cleanPath(installRoot);
  if (*rel != ".") {
    for (auto part : base::split(*rel, '/')) {
      at = base::joinPath(at, part);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return base::fail(base::errnoError("lstat " + at, errno));
      // lstat does not follow links, so a link to a folder fails this test too.
      if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is a link or not a plain folder", part));
    }
  }
  // Both sides are resolved, since the root itself may be reached through a link and would then
  // not match the resolved folder.
  auto realRoot = base::evalSymlinks(installRoot);
  if (!realRoot) return base::fail(realRoot.error());
  auto realFolder = base::evalSymlinks(folder);
  if (!realFolder) return base::fail(realFolder.error());
  if (!relativeBelow(*realRoot, *realFolder)) {
    return base::fail("the folder resolves to a place outside Kavrino's Blender install");
  }
  return {};
}

int removeBlenderUnusedFiles(const std::string& system, const std::string& installRoot,
                             const std::string& installFolder) {
  if (system != "windows" || base::trimSpace(installRoot).empty() || base::trimSpace(installFolder).empty()) return 0;
  int removed = 0;
  // Both entries share the parent blender.shared, so it is checked once and a refusal is logged
  // once.
  std::set<std::string> checked, refused;
  for (auto entry : kSkipList) {
    std::string path = base::joinPath(installFolder, entry);
    std::string parent = base::dirName(path);
    if (!checked.count(parent)) {
      checked.insert(parent);
      if (auto s = blenderInstallFolderIsPlain(installRoot, parent); !s) {
        refused.insert(parent);
        // A missing parent means there is nothing to remove, so it is not worth a log line.
        if (s.error().sysErrno() != ENOENT) {
          KLOG("[BLENDER] leaving the unused GPU adapter files in place (ignored): {}", s.error().text());
        }
      }
    }
    if (refused.count(parent)) continue;
    struct stat st {};
    // A link bearing a listed name is not a regular file and stays.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      KLOG("[BLENDER] could not remove unused {} (ignored): {}", path, base::errnoError("remove", errno).text());
      continue;
    }
    ++removed;
  }
  return removed;
}

void cleanBlenderInstallBeforeLaunch(const std::string& system, const std::string& executable) {
  try {
    if (system != "windows" || blenderKeepsAllFiles() || !base::env::trimmed("KAVRINO_BLENDER_PATH").empty()) return;
    auto release = currentBlenderRelease();
    // Only the current managed release is swept; another executable's folder is left alone.
    if (!release || !base::equalFoldAscii(base::cleanPath(executable), base::cleanPath(release->executable()))) {
      return;
    }
    int n = removeBlenderUnusedFiles(system, blenderManagedInstallDir(), release->installDir());
    if (n > 0) KLOG("[BLENDER] removed {} unused GPU adapter file(s) from the Blender install", n);
  } catch (const std::exception& e) {
    KLOG("[BLENDER] cleaning the install before launch failed (ignored): {}", e.what());
  }
}

bool blenderBlockedByAppControl(const std::string& system, const base::Error& err) {
  if (system != "windows") return false;
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    for (uint32_t code : kAppControlCodes) {
      // An exit code kept in a signed int is negative: 0xC0E90002 is -1058471934 there, and the
      // cast to uint32_t brings the listed value back.
      if (static_cast<uint32_t>(e->sysErrno()) == code || static_cast<uint32_t>(e->code()) == code) return true;
    }
  }
  return false;
}

std::string blenderAppControlBlockedText(const std::string& blocked) {
  std::string what = base::trimSpace(blocked).empty()
                         ? "one of Blender's program files (Windows names it in its notification)"
                         : std::string(base::trimSpace(blocked));
  return fmt::format(
      "Windows Smart App Control blocked {}, so Blender could not start. Retrying will not help: Windows blocks it "
      "every time. To use Blender with Kavrino, turn Smart App Control off in Windows Security (App & browser "
      "control > Smart App Control settings). Be careful: once it is off, Windows does not let you turn it back on "
      "without resetting the PC.",
      what);
}

}  // namespace kavrino::blender
