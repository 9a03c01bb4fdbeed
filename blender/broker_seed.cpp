/*
 * Keeps the scratch files mirror in step with the user's Blender files folder by comparing
 * size-and-time stamps with a stored index. A seeding pass opens the mirror, loads the index,
 * walks the user's tree for candidates, copies them newest first, drops entries whose files were
 * not seen and saves the index if it changed. Publishing and prompt attachments reach the same
 * mirror through their own entry points. Scratch folders are opened step by step from the scratch
 * root, since Blender can plant links there. The pass and the attachment copy lock
 * blenderScratchMu themselves, so neither may be called with it held.
 */
#include "blender/broker_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "blender/broker.h"
#include "blender/broker_copy.h"
#include "blender/paths.h"
#include "blender/prompt_scratch.h"
#include "blender/safe_files.h"
#include "blender/sandbox_launch.h"

namespace kavrino::blender {

std::mutex blenderScratchMu;

namespace {

// Counts files that passed the asset filters, not directory entries.
constexpr int kSeedWalkLimit = 200000;
constexpr size_t kSeedCopiesPerPass = 5000;
// 1 GiB. The first copy of a pass may exceed it, otherwise a larger file would be put off in each
// pass.
constexpr int64_t kSeedBytesPerPass = int64_t{1} << 30;

struct SeedCandidate {
  std::string rel;
  std::string user;
  std::string scratch;
  // As the walk saw it; used for the order and the budget. The index gets fresh stamps after the
  // copy.
  struct stat info;
};

std::optional<base::UniqueFd> openSeedRoot(const std::string& path) {
  auto dir = openBlenderDir(path, false, 0);
  if (!dir) return std::nullopt;
  return std::move(dir->fd);
}

// The files mirror held through the no-follow walk from the scratch root; created when asked.
std::optional<base::UniqueFd> openSeedFilesMirror(bool create) {
  const std::string root = blenderScratchRoot();
  if (root.empty()) return std::nullopt;
  if (create) ensureBlenderScratchDirs();
  auto held = openSeedRoot(root);
  if (!held) return std::nullopt;
  return brokerOpenDirBelow(held->get(), "files", create, 0700);
}

// Creates missing parent folders, then refuses a link, pipe or folder already at the name. A
// missing name passes as a new file.
base::Status seedCopyInBelow(int mirrorFd, const std::string& rel, const std::string& user, const std::string& scratch) {
  auto dir = brokerOpenDirBelow(mirrorFd, base::dirName(rel), true, 0700);
  if (!dir) return base::fail("scratch folder is a link or not a folder");
  const std::string name = base::baseName(rel);
  if (auto st = brokerStatAt(dir->get(), name); st && !S_ISREG(st->st_mode)) {
    return base::fail("scratch target is a link or folder");
  }
  return blenderBrokerCopyUserFileAt(user, dir->get(), name, scratch);
}

std::optional<struct stat> seedStatBelow(int rootFd, const std::string& rel) {
  auto dir = brokerOpenDirBelow(rootFd, base::dirName(rel), false, 0);
  if (!dir) return std::nullopt;
  return brokerStatAt(dir->get(), base::baseName(rel));
}

// Leaves the index as it was when either side is not a regular file, so a planted link does not
// get an entry.
void recordSeedStamps(BlenderSeedIndex& index, const std::string& rel, const struct stat& user, const struct stat& scratch) {
  if (!S_ISREG(user.st_mode) || !S_ISREG(scratch.st_mode)) return;
  index.files[blenderPathKey(rel)] = {blenderSeedStampOf(user), blenderSeedStampOf(scratch)};
}

}  // namespace

BlenderSeedStamp blenderSeedStampOf(const struct stat& st) {
  // Seconds and nanoseconds in one number: 2 s and 5 ns become 2000000005.
  return {st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string blenderSeedIndexPath() { return base::joinPath(blenderDataDir(), "scratch-seed-index.json"); }

BlenderSeedIndex loadBlenderSeedIndex(const std::string& userRoot) {
  BlenderSeedIndex index{userRoot, {}};
  // Reads at most 256 MiB. Without a readable index the pass still works: pairs of equal size are
  // compared by bytes and recorded again.
  auto text = base::readRegularFile(blenderSeedIndexPath(), size_t{256} << 20);
  if (!text) return index;
  try {
    // The map-based JSON type: an ordered object looks keys up linearly, which turns
    // reading an index of many thousand files quadratic.
    auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_object()) return index;
    // Keys are relative paths, so an index of another folder would match unrelated files that
    // share a name.
    if (!doc.contains("user_root") || !doc["user_root"].is_string() ||
        blenderPathKey(doc["user_root"].get<std::string>()) != blenderPathKey(userRoot)) {
      return index;
    }
    for (const auto& [key, pair] : doc["files"].items()) {
      // "u" is the user's side and "x" the scratch side, with "s" for size and "m" for time;
      // save() must write the same letters.
      auto stamp = [&](const char* side) {
        const auto& s = pair.at(side);
        return BlenderSeedStamp{s.at("s").get<int64_t>(), s.at("m").get<int64_t>()};
      };
      index.files[key] = {stamp("u"), stamp("x")};
    }
  } catch (const std::exception&) {
    // A missing or wrongly typed field throws halfway through the loop. The entries read so far
    // are dropped too, giving an empty index rather than half of one.
    return BlenderSeedIndex{userRoot, {}};
  }
  return index;
}

void BlenderSeedIndex::save() const {
  // Written by hand in its field order; building an ordered object key by key is quadratic.
  std::string doc = "{\"user_root\":" + nlohmann::json(userRoot).dump() + ",\"files\":{";
  bool first = true;
  for (const auto& [key, pair] : this->files) {
    if (!first) doc += ',';
    first = false;
    doc += nlohmann::json(key).dump();
    // Doubled braces are literal ones in the format. An entry reads
    // "a.png":{"u":{"s":4,"m":9},"x":{"s":4,"m":9}}.
    doc += fmt::format(R"(:{{"u":{{"s":{},"m":{}}},"x":{{"s":{},"m":{}}}}})", pair.user.size, pair.user.mtime,
                       pair.scratch.size, pair.scratch.mtime);
  }
  doc += "}}";
  if (!base::makeDirs(blenderDataDir(), 0700)) return;
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  // Losing the newest index in a crash costs a comparison, not user data, so the write does not
  // wait for the disk.
  opts.syncData = false;
  (void)base::atomicWriteFile(blenderSeedIndexPath(), doc, opts);
}

void BlenderSeedIndex::record(const std::string& rel, const std::string& user, const std::string& scratch) {
  struct stat u;
  if (::lstat(user.c_str(), &u) != 0) return;
  auto x = brokerStat(scratch);
  if (x) recordSeedStamps(*this, rel, u, *x);
}

// Takes no lock and leaves the index alone. The next pass finds equal sizes, compares the bytes
// and records the pair then.
base::Status blenderSeedCopyIn(const std::string& user, const std::string& scratch) {
  auto under = blenderPathUnder(scratch, blenderScratchFilesDir());
  if (!under.contained || under.rel == ".") return base::fail("scratch folder is a link or not a folder");
  auto mirror = openSeedFilesMirror(false);
  if (!mirror) return base::fail("scratch folder is a link or not a folder");
  return seedCopyInBelow(mirror->get(), under.rel, user, scratch);
}

std::vector<std::string> seedBlenderScratchMirrors() {
  std::vector<std::string> copiedPaths;
  if (!blenderBrokerOn()) return copiedPaths;
  const std::string userRoot = kavrinoFolder("Blender", "files");
  const std::string mirrorPath = blenderScratchFilesDir();
  // A user folder inside scratch would make the pass copy scratch into itself.
  if (userRoot.empty() || mirrorPath.empty() || blenderPathUnder(userRoot, blenderScratchRoot()).contained) {
    return copiedPaths;
  }
  std::lock_guard lock(blenderScratchMu);
  const auto start = std::chrono::steady_clock::now();
  auto mirror = openSeedFilesMirror(true);
  if (!mirror) return copiedPaths;
  BlenderSeedIndex index = loadBlenderSeedIndex(userRoot);
  bool changed = false;

  std::vector<SeedCandidate> candidates;
  std::set<std::string> seen;
  int counted = 0;
  bool complete = false;
  if (auto user = openSeedRoot(userRoot)) {
    // Unlike an ordinary folder name, so the first file opens its mirror folder instead of using
    // the empty cache.
    std::string cachedRelDir = "\x01";
    std::optional<base::UniqueFd> cachedDir;
    complete = walkBrokerTree(user->get(), [&](const std::string& rel, int dirFd, const std::string& name,
                                               const struct stat& st) {
      if (S_ISDIR(st.st_mode)) return name.starts_with('.') ? BrokerWalk::Skip : BrokerWalk::Continue;
      if (!S_ISREG(st.st_mode) || name.starts_with('.') || name.ends_with(kBrokerTempSuffix) ||
          !blenderBrokerAssetPath(name) || blenderBrokerPrivatePath(rel)) {
        return BrokerWalk::Continue;
      }
      if (++counted > kSeedWalkLimit) return BrokerWalk::Stop;
      const std::string key = blenderPathKey(rel);
      // Entered before the size check: a file that grew past the copy limit still exists, and its
      // entry must not be pruned as deleted.
      seen.insert(key);
      if (st.st_size > kBrokerCopyLimit) return BrokerWalk::Continue;
      SeedCandidate c{rel, base::joinPath(userRoot, rel), base::joinPath(mirrorPath, rel), st};
      const std::string relDir = base::dirName(rel);
      // Files of one folder that come in a row share one open mirror folder. If it cannot be
      // opened, they become candidates, and seedCopyInBelow creates the folder or refuses a link.
      if (relDir != cachedRelDir) {
        cachedRelDir = relDir;
        cachedDir = brokerOpenDirBelow(mirror->get(), relDir, false, 0);
      }
      std::optional<struct stat> scratch;
      if (cachedDir) {
        scratch = brokerStatAt(cachedDir->get(), name);
        // ENOENT alone means the copy is missing. After another error the state of scratch is
        // unknown, so the file is left for a later pass.
        if (!scratch && errno != ENOENT) return BrokerWalk::Continue;
      }
      if (!scratch) {
        candidates.push_back(std::move(c));
        return BrokerWalk::Continue;
      }
      if (!S_ISREG(scratch->st_mode)) return BrokerWalk::Continue;
      auto entry = index.files.find(key);
      const bool userMatch = entry != index.files.end() && entry->second.user == blenderSeedStampOf(st);
      const bool scratchMatch = entry != index.files.end() && entry->second.scratch == blenderSeedStampOf(*scratch);
      if (userMatch && scratchMatch) return BrokerWalk::Continue;
      // Reading both files is worth it only at equal size. Equal bytes need new stamps, not a
      // copy.
      if (st.st_size == scratch->st_size) {
        auto a = openBrokerFileAt(dirFd, name, c.user, false);
        auto b = a ? openBrokerFileAt(cachedDir->get(), name, c.scratch, false) : base::Result<base::UniqueFd>();
        if (a && b && blenderBrokerSameBytesFds(a->get(), b->get())) {
          recordSeedStamps(index, rel, st, *scratch);
          changed = true;
          return BrokerWalk::Continue;
        }
      }
      // An untouched scratch copy means the change is the user's, so it is copied even if its time
      // went backwards. If just the user's side matches, Blender made the change and it stays.
      // With neither matching, the newer wins: user 15 against scratch 12 is copied, 12 against 15
      // is not.
      if (scratchMatch) {
        candidates.push_back(std::move(c));
      } else if (!userMatch && blenderBrokerMTimeAfter(st.st_mtim, scratch->st_mtim)) {
        candidates.push_back(std::move(c));
      }
      return BrokerWalk::Continue;
    });
  }

  std::stable_sort(candidates.begin(), candidates.end(), [](const SeedCandidate& a, const SeedCandidate& b) {
    return blenderSeedStampOf(a.info).mtime > blenderSeedStampOf(b.info).mtime;
  });
  int64_t budget = kSeedBytesPerPass;
  for (const auto& c : candidates) {
    if (copiedPaths.size() >= kSeedCopiesPerPass) break;
    // Goes on instead of stopping, so smaller, older files can use what is left. With 0.6, 0.5 and
    // 0.3 GiB, the first leaves 0.4, the second is passed over and the third is copied.
    if (c.info.st_size > budget && !copiedPaths.empty()) continue;
    // A failed copy uses no budget and records nothing, so the next pass tries it again.
    if (auto s = seedCopyInBelow(mirror->get(), c.rel, c.user, c.scratch); !s) {
      KLOG("[BLENDER][BROKER] seed {}: {}", c.user, s.error().text());
      continue;
    }
    struct stat user;
    // The copy's time can differ from the source's below a microsecond, so the scratch side needs
    // its own stamp or the next pass would see a change.
    auto scratch = seedStatBelow(mirror->get(), c.rel);
    if (scratch && ::lstat(c.user.c_str(), &user) == 0) recordSeedStamps(index, c.rel, user, *scratch);
    budget -= c.info.st_size;
    copiedPaths.push_back(c.scratch);
    changed = true;
  }

  // After a walk that was cut short, an unseen file may still exist, so nothing is pruned.
  if (complete) {
    for (auto it = index.files.begin(); it != index.files.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      // Key and stamp are copied out first because erase destroys the entry that holds them.
      const std::string key = it->first;
      const BlenderSeedStamp recorded = it->second.scratch;
      it = index.files.erase(it);
      changed = true;
      struct stat user;
      // Unseen is not yet deleted: the name may now be a folder, for instance. The entry goes
      // either way, but the scratch copy is considered for removal only when the user's path is
      // really gone.
      if (::lstat(base::joinPath(userRoot, key).c_str(), &user) == 0 || errno != ENOENT) continue;
      auto dir = brokerOpenDirBelow(mirror->get(), base::dirName(key), false, 0);
      if (!dir) continue;
      auto scratch = brokerStatAt(dir->get(), base::baseName(key));
      // A stamp other than the recorded one means Blender changed the copy, which may now be the
      // last one, so it stays.
      if (!scratch || !S_ISREG(scratch->st_mode) || blenderSeedStampOf(*scratch) != recorded) continue;
      if (::unlinkat(dir->get(), base::baseName(key).c_str(), 0) == 0) {
        KLOG("[BLENDER][BROKER] seed: {} was deleted from {}; dropped its scratch copy", key, userRoot);
      }
    }
  }
  if (changed) index.save();
  if (!copiedPaths.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    KLOG("[BLENDER][BROKER] seeded {} file(s) from {} into scratch in {}ms", copiedPaths.size(), userRoot, ms.count());
  }
  return copiedPaths;
}

void recordBlenderSeedPublished(const std::vector<std::string>& paths) {
  const std::string userRoot = kavrinoFolder("Blender", "files");
  std::optional<BlenderSeedIndex> index;
  for (const auto& path : paths) {
    auto under = blenderPathUnder(path, userRoot);
    if (!under.contained || under.rel == ".") continue;
    // Loaded at the first path inside the folder, so a batch without one neither reads nor writes
    // the index.
    if (!index) index = loadBlenderSeedIndex(userRoot);
    // Recording both sides as they stand after publishing keeps the next pass from taking the
    // published file for a user's edit.
    index->record(under.rel, path, base::joinPath(blenderScratchFilesDir(), under.rel));
  }
  if (index) index->save();
}

void seedPromptImageIntoScratch(const std::string& path) {
  if (!blenderLinkSafe() || userDataDir().empty()) return;
  auto under = blenderPathUnder(path, kavrinoFolder("Blender", "files"));
  if (!under.contained || under.rel == ".") return;
  // Does not create the mirror; without one there is nothing to add the image to.
  if (!openSeedFilesMirror(false)) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string scratch = base::joinPath(blenderScratchFilesDir(), under.rel);
  // Checked before locking, so an image already in place does not wait for a running pass.
  if (blenderBrokerSameFile(path, scratch)) return;
  std::lock_guard lock(blenderScratchMu);
  if (auto s = blenderSeedCopyIn(path, scratch); !s) {
    KLOG("[BLENDER][BROKER] attachment into scratch {}: {}", path, s.error().text());
  }
}

}  // namespace kavrino::blender
