// The file operations every path-broker copy and comparison goes through. A confined
// Blender may leave a link, a FIFO or a folder anywhere in its scratch area, and may swap
// a folder for a link at any moment, so scratch-side work happens on held folder
// descriptors (see safe_files.h): every component opened without following links, files
// opened non-blocking and required to be regular. A copy lands whole or not at all (a
// temporary "." + name + ".<12 hex>.kavrino-tmp" renamed into place) and keeps its
// source's modification time, which the newer-than rules of publishing and seeding rely on.
//
// Stateless and lock-free; safe on any task.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace kavrino::blender {

// The largest file a broker copy carries.
constexpr int64_t kBrokerCopyLimit = int64_t{2147483648};
constexpr const char* kBrokerTempSuffix = ".kavrino-tmp";

// Opens a regular file read-only: no link as the last element, non-blocking until it is
// known to be regular (a FIFO cannot hang the caller). dirFd is the held folder.
// follow: a user-side file, whose last element may be a link.
base::Result<base::UniqueFd> openBrokerFileAt(int dirFd, const std::string& name, const std::string& shown,
                                              bool follow);
// The same by path: the folder is reached through the Blender file layer's walk when it
// lies in a Blender-writable root.
base::Result<base::UniqueFd> openBrokerNoFollow(const std::string& path);
// Access and modification time of the open file, cut to microseconds; failures ignored.
void setBrokerFileMTime(int fd, const timespec& time);
// t1 later than t2 at microsecond precision (finer parts cut off).
bool blenderBrokerMTimeAfter(const timespec& t1, const timespec& t2);
// fstatat without following the last link; nullopt on any error.
std::optional<struct stat> brokerStatAt(int dirFd, const std::string& name);
// The same by path, through the file layer's walk for the folder.
std::optional<struct stat> brokerStat(const std::string& path);

struct BrokerWriteOptions {
  // Refuse a target that exists and is not a regular file ("%s is not a plain file; not
  // replaced"); without it, the rename replaces a link itself, never what it points to.
  bool checkTarget = false;
  // Land with a no-replace rename; when the name is taken, nextName gives the next one to
  // try (empty: give up with kind "exists").
  bool noReplace = false;
  std::function<std::string()> nextName;
  // Times for the copy; none: left as written.
  std::optional<timespec> mtime;
  // Mode of a new target; an existing regular target keeps its own unless told otherwise.
  mode_t mode = 0644;
  bool keepTargetMode = true;
};

// Copies the open source (at most kBrokerCopyLimit bytes; more fails "%s is larger than 2
// GiB; not copied" naming sourceShown, leaving no target) into name in the held folder.
// Returns the name written.
base::Result<std::string> blenderBrokerWriteAt(int sourceFd, const std::string& sourceShown, int dirFd,
                                               const std::string& name, const std::string& targetShown,
                                               const BrokerWriteOptions& opts);
// The same by target path; the folder must exist and is reached through the file layer.
base::Result<std::string> blenderBrokerWriteFrom(int sourceFd, const std::string& sourceShown, const std::string& target,
                                                 const BrokerWriteOptions& opts);

// A scratch file to target: the source must be a regular file, not a link ("%s is not a
// plain file"). Keeps the source's time.
base::Status blenderBrokerCopyFile(const std::string& source, const std::string& target, bool checkTarget);
// The same with full options (mtime is taken from the source); returns the path written.
base::Result<std::string> blenderBrokerCopyFileWith(const std::string& source, const std::string& target,
                                                    BrokerWriteOptions opts);
// A user file to target: links followed, the opened file must be regular.
base::Status blenderBrokerCopyUserFile(const std::string& source, const std::string& target);
// Both held-folder forms of the two copies, for walks that already hold the folders.
base::Status blenderBrokerCopyUserFileAt(const std::string& source, int dirFd, const std::string& name,
                                         const std::string& targetShown);

// a (opened no-follow) and b (links followed) have the same size and bytes; false on error.
bool blenderBrokerSameBytes(const std::string& a, const std::string& b);
bool blenderBrokerSameBytesFds(int a, int b);
// Both regular (links not followed), same size, a not newer than b; false on error.
bool blenderBrokerSameFile(const std::string& a, const std::string& b);
bool blenderBrokerSameStat(const struct stat& a, const struct stat& b);

// Depth-first walk below a held folder, names in byte order, nothing followed. visit gets
// the path relative to the walk's root, the held folder of the entry, its name and its
// lstat; its answer decides whether a folder is entered or the walk stops. Returns false
// when any folder could not be listed or opened (the walk went on) or visit stopped it.
enum class BrokerWalk { Continue, Skip, Stop };
using BrokerVisit = std::function<BrokerWalk(const std::string& rel, int dirFd, const std::string& name,
                                             const struct stat& st)>;
bool walkBrokerTree(int rootFd, const BrokerVisit& visit);

// Opens (and with create makes, mode) the folder at rel ("/"-separated) below the held
// folder without following links; nullopt on any failure.
std::optional<base::UniqueFd> brokerOpenDirBelow(int rootFd, const std::string& rel, bool create, mode_t mode);

}  // namespace kavrino::blender
