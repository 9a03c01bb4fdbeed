/*
 * Brings what Blender wrote in scratch back into the user's folders at the end of a call. finish
 * handles the call's own outputs first, folders through blenderBrokerSyncTree and single files
 * through blenderBrokerPublish, then syncs the mirrors and joins the collected notes. Both routes
 * hold the target folder open, filter by path, and skip a target of equal size that is at least as
 * new. Both write with blenderBrokerWriteAt, whose no-replace rename keeps user files that may not
 * be replaced.
 */
#include "blender/broker_publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/broker.h"
#include "blender/broker_copy.h"
#include "blender/broker_seed.h"
#include "blender/safe_files.h"

namespace kavrino::blender {
namespace {

// Counts regular files looked at, including those the path filters then turn down: after 5001 of
// them, the next one stops the walk.
constexpr int kBrokerSyncFileLimit = 5001;
constexpr const char* kBrokerBackupSuffix = ".kavrino-bak";

// Digits are taken from the low end and put in front, so 36 gives "10". The do-while makes 0 give
// "0" rather than an empty string.
std::string brokerBase36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

// Copies the regular file name in dirFd to its ".kavrino-bak" beside it, with its time and mode.
base::Status brokerBackupAt(int dirFd, const std::string& name, const struct stat& st, const std::string& shown) {
  auto in = openBrokerFileAt(dirFd, name, shown, false);
  if (!in) return base::fail(in.error());
  BrokerWriteOptions opts;
  opts.checkTarget = true;
  opts.mtime = st.st_mtim;
  opts.mode = st.st_mode & 07777;
  // The backup takes the mode of the file it saves, not that of an older backup it replaces. One
  // backup name per file means only the latest version is kept.
  opts.keepTargetMode = false;
  auto written = blenderBrokerWriteAt(in->get(), shown, dirFd, name + kBrokerBackupSuffix, shown + kBrokerBackupSuffix, opts);
  if (!written) return base::fail(written.error());
  return {};
}

bool brokerSkippedInSync(const std::string& name) {
  return name.ends_with(kBrokerTempSuffix) || name.starts_with(".kavrino-write-check");
}

}  // namespace

std::string blenderBrokerFreeName(const std::string& path) {
  const std::string dir = base::dirName(path), name = base::baseName(path);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = base::joinPath(dir, fmt::format("{} ({}){}", stem, n, ext));
    struct stat st;
    // Only ENOENT counts as free; a name that cannot be examined for another reason is passed
    // over.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base::joinPath(dir, stem + "-" + brokerBase36(static_cast<uint64_t>(ns.count())) + ext);
}

base::Result<std::string> blenderBrokerPublish(const std::string& scratch, const std::string& user, bool overwrite) {
  auto source = openBrokerNoFollow(scratch);
  if (!source) return std::string();  // nothing, a link or a pipe: nothing to publish
  struct stat sst;
  if (::fstat(source->get(), &sst) != 0) return std::string();
  if (blenderBrokerHelperOnly(user) || blenderBrokerPrivatePath(user) || !blenderBrokerAssetPath(user)) {
    return base::fail("Kavrino only saves Blender's model, scene, image and media files into your folders");
  }
  auto folder = openBlenderDir(base::dirName(user), true, 0755);
  if (!folder) return base::fail(folder.error());
  const int dirFd = folder->fd.get();
  const std::string name = base::baseName(user);
  auto existing = brokerStatAt(dirFd, name);
  // Returning the user's own path tells finish that no note is needed.
  if (existing && blenderBrokerSameStat(sst, *existing)) return user;

  BrokerWriteOptions opts;
  opts.checkTarget = true;
  opts.mtime = sst.st_mtim;
  std::string targetName = name;
  if (!overwrite) {
    opts.noReplace = true;
    // Each call searches again from the original name, so if "cube (2).obj" is taken in the
    // meantime, the next answer is "cube (3).obj".
    opts.nextName = [&user] { return base::baseName(blenderBrokerFreeName(user)); };
  }
  if (existing) {
    if (!S_ISREG(existing->st_mode)) return base::fail(fmt::format("{} is a link or folder; not replaced", user));
    if (overwrite) {
      if (auto s = brokerBackupAt(dirFd, name, *existing, user); !s) {
        KLOG("[BLENDER][BROKER] no backup of {} before replacing it: {}", user, s.error().text());
      }
    } else {
      targetName = opts.nextName();
    }
  }
  auto landed = blenderBrokerWriteAt(source->get(), scratch, dirFd, targetName,
                                     base::joinPath(base::dirName(user), targetName), opts);
  if (!landed) return base::fail(landed.error());
  return base::joinPath(base::dirName(user), *landed);
}

std::vector<std::string> blenderBrokerSyncTree(const std::string& sourceRoot, const std::string& targetRoot,
                                               bool replaceNewer) {
  std::vector<std::string> written;
  auto source = openBlenderDir(sourceRoot, false, 0);
  if (!source) return written;
  auto target = openBlenderDir(targetRoot, true, 0755);
  if (!target) return written;
  int examined = 0;
  walkBrokerTree(source->fd.get(), [&](const std::string& rel, int dirFd, const std::string& name,
                                       const struct stat& st) {
    // Folders are entered but not created here; a target folder is made only once a file is to go
    // into it, so empty ones are not carried over.
    if (S_ISDIR(st.st_mode)) return BrokerWalk::Continue;
    if (!S_ISREG(st.st_mode) || brokerSkippedInSync(name)) return BrokerWalk::Continue;
    if (examined >= kBrokerSyncFileLimit) return BrokerWalk::Stop;
    ++examined;
    const std::string targetPath = base::joinPath(targetRoot, rel);
    if (!blenderBrokerAssetPath(targetPath) || blenderBrokerPrivatePath(rel)) return BrokerWalk::Continue;
    const std::string relDir = base::dirName(rel);
    auto targetDir = brokerOpenDirBelow(target->fd.get(), relDir, false, 0);
    std::optional<struct stat> existing = targetDir ? brokerStatAt(targetDir->get(), name) : std::nullopt;
    if (existing) {
      if (blenderBrokerSameStat(st, *existing)) return BrokerWalk::Continue;
      // A differing size alone is not enough to replace: a source from 10 s leaves a target from
      // 12 s as it is, even when their sizes differ.
      if (!S_ISREG(existing->st_mode) || !replaceNewer || !blenderBrokerMTimeAfter(st.st_mtim, existing->st_mtim)) {
        return BrokerWalk::Continue;
      }
    }
    if (!targetDir) targetDir = brokerOpenDirBelow(target->fd.get(), relDir, true, 0755);
    if (!targetDir) return BrokerWalk::Continue;
    const std::string sourcePath = base::joinPath(sourceRoot, rel);
    auto in = openBrokerFileAt(dirFd, name, sourcePath, false);
    if (!in) return BrokerWalk::Continue;
    BrokerWriteOptions opts;
    opts.checkTarget = true;
    opts.mtime = st.st_mtim;
    if (existing) {
      auto old = openBrokerFileAt(targetDir->get(), name, targetPath, false);
      // A newer file with identical bytes needs no backup, but is still written so that the target
      // takes the newer time and the next sync skips it.
      const bool same = old && blenderBrokerSameBytesFds(in->get(), old->get());
      // The comparison moved the read position; without the rewind the copy would start where the
      // comparison stopped.
      if (::lseek(in->get(), 0, SEEK_SET) != 0) return BrokerWalk::Continue;
      if (!same) {
        if (auto s = brokerBackupAt(targetDir->get(), name, *existing, targetPath); !s) {
          KLOG("[BLENDER][BROKER] not replacing {}: could not keep the previous version ({})", targetPath,
               s.error().text());
          return BrokerWalk::Continue;
        }
      }
    } else {
      opts.noReplace = true;  // appeared meanwhile: it stays
    }
    if (blenderBrokerWriteAt(in->get(), sourcePath, targetDir->get(), name, targetPath, opts)) {
      written.push_back(targetPath);
    }
    return BrokerWalk::Continue;
  });
  return written;
}

std::vector<std::string> syncBlenderScratchMirrors() {
  if (!blenderBrokerOn()) return {};
  std::lock_guard lock(blenderScratchMu);
  std::vector<std::string> all;
  bool first = true;
  for (const auto& mirror : blenderBrokerMirrors()) {
    auto written = blenderBrokerSyncTree(mirror.scratch, mirror.user, true);
    // Only paths from the first mirror, the Blender files folder, are recorded, and this happens
    // under the same lock as the sync.
    if (first) recordBlenderSeedPublished(written);
    first = false;
    all.insert(all.end(), written.begin(), written.end());
  }
  return all;
}

std::string BlenderBrokerCall::finish() {
  for (const auto& out : outs) {
    auto st = brokerStat(out.scratch);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      // With replaceNewer false, files already in the user's folder stay as they are.
      for (const auto& path : blenderBrokerSyncTree(out.scratch, out.user, false)) {
        KLOG("[BLENDER][BROKER] copied out {}", path);
      }
      continue;
    }
    // If Blender saved an input again with the same bytes, only its time is newer. Comparing
    // contents avoids a needless backup and replacement; the lookup in the map confirms that this
    // output is that copied input.
    if (out.overwrite) {
      auto it = in.find(blenderPathKey(out.user));
      if (it != in.end() && it->second == out.scratch && blenderBrokerSameBytes(out.scratch, out.user)) continue;
    }
    auto written = blenderBrokerPublish(out.scratch, out.user, out.overwrite);
    if (!written) {
      notes.push_back(fmt::format("Kavrino could not save {} ({}); the file Blender wrote is at {}", out.user,
                                  written.error().text(), out.scratch));
    } else if (!written->empty() && blenderPathKey(*written) != blenderPathKey(out.user)) {
      // Keys are compared rather than spellings, so a mere case difference gives no note where the
      // platform ignores case.
      notes.push_back(fmt::format("{} already existed, so this was saved as {}", out.user, *written));
    } else if (!written->empty()) {
      KLOG("[BLENDER][BROKER] copied out {}", *written);
    }
  }
  (void)syncBlenderScratchMirrors();
  if (notes.empty()) return "";
  std::string note = "Note: ";
  for (size_t i = 0; i < notes.size(); ++i) note += (i ? "; " : "") + notes[i];
  return note + ".";
}

}  // namespace kavrino::blender
