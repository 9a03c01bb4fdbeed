// Seeding of the files mirror: before a confined Blender works, new and changed files of
// the user's Blender files folder are copied into {scratch}/files, newest first and
// within per-pass limits, and scratch copies of files the user deleted are dropped. An
// index ({Blender data}/scratch-seed-index.json) keeps the size and time of both sides of
// every seeded or published file, so a pass copies only what changed on the user's side
// and never overwrites what Blender changed in scratch.
//
// blenderScratchMu serialises seeding passes, mirror syncs and attachment copies within a
// process; processes rely on whole-file renames and a whole-file index instead.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::blender {

extern std::mutex blenderScratchMu;

struct BlenderSeedStamp {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  bool operator==(const BlenderSeedStamp&) const = default;
};
BlenderSeedStamp blenderSeedStampOf(const struct stat& st);

struct BlenderSeedPair {
  BlenderSeedStamp user;
  BlenderSeedStamp scratch;
};

struct BlenderSeedIndex {
  std::string userRoot;
  std::map<std::string, BlenderSeedPair> files;  // key of the path relative to userRoot
  // Written to a unique temporary name and renamed; failures ignored.
  void save() const;
  // Both files' current stamps under rel's key, when both are regular files.
  void record(const std::string& rel, const std::string& user, const std::string& scratch);
};

std::string blenderSeedIndexPath();
// The stored index when it describes userRoot (by path key), else an empty one.
BlenderSeedIndex loadBlenderSeedIndex(const std::string& userRoot);
// One user file into its place in the files mirror, no link followed on the scratch side:
// "scratch folder is a link or not a folder", "scratch target is a link or folder".
base::Status blenderSeedCopyIn(const std::string& user, const std::string& scratch);
// One seeding pass (confined only); the scratch paths copied.
std::vector<std::string> seedBlenderScratchMirrors();
// Enters files published into the Blender files folder; the caller holds blenderScratchMu.
void recordBlenderSeedPublished(const std::vector<std::string>& paths);

}  // namespace kavrino::blender
