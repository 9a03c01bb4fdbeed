// The file layer for folders a Blender may write into (its run folder, the checkpoints,
// the scratch area, the user's Blender and Renders folders). While link-safe mode is on,
// a path inside one of those roots is reached one component at a time from the root
// through folder descriptors opened without following links, files are created
// exclusively and replaced by a rename inside the held folder, and regular files are
// opened non-blocking so a FIFO cannot hang the caller. Off, or outside every root, the
// same operations are plain file operations.
//
// Stateless: roots and link-safe mode are read afresh at every call; safe on any task.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kavrino::blender {

std::vector<std::string> blenderWritableRoots();
// Each root cleaned and resolved; a missing tail is kept as written below its resolved parent.
std::vector<std::string> blenderCanonicalRootList();

struct ClassifiedBlenderPath {
  std::string root;
  std::vector<std::string> rest;  // components below the root, never followed
};
// Links are followed only above a root (at most 40); nullopt when no root contains the path.
std::optional<ClassifiedBlenderPath> classifyBlenderPath(const std::string& path);
bool blenderPathInWritableRoot(const std::string& path);

struct BlenderDir {
  base::UniqueFd fd;
  bool classified = false;
};
base::Result<BlenderDir> openBlenderDir(const std::string& path, bool create, mode_t mode);
base::Result<base::UniqueFd> blenderOpenChildDir(int dirFd, const std::string& name, bool create, mode_t mode);
base::Status ensureBlenderDir(const std::string& path, mode_t mode);
base::Result<base::UniqueFd> openBlenderRegular(const std::string& path);
base::Result<std::string> readBlenderRegular(const std::string& path);
// -1 for anything but a readable regular file (in a root: a link counts as not regular).
int64_t blenderRegularSize(const std::string& path);

using BlenderFileWriter = std::function<base::Status(int fd)>;
base::Status writeBlenderFileAtomic(const std::string& path, mode_t mode, bool createParents, const BlenderFileWriter& writer);
base::Status writeBlenderFilePlain(const std::string& path, mode_t mode, bool createParents, const BlenderFileWriter& writer);
base::Status writeBlenderBytes(const std::string& path, std::string_view data, mode_t mode);
base::Status renameBlenderFile(const std::string& from, const std::string& to);
base::Status removeBlenderFile(const std::string& path);
base::Result<std::string> createBlenderFileExclusive(const std::string& folder, const std::string& prefix,
                                                     const std::string& suffix);
base::Status moveBlenderFile(const std::string& from, const std::string& to);
// A link-refusing read of source and an atomic write of target (0600, no folders made).
base::Status copyBlenderFile(const std::string& source, const std::string& target);
// Random lower-case hex of the given number of bytes for temporary and unique names;
// replaceable in tests.
extern std::function<std::string(size_t bytes)> blenderRandomHex;

}  // namespace kavrino::blender
