// Rooted folder handles: a handle is opened on a real folder, every later operation names
// a path relative to it, and no operation follows a link. A link planted at a predictable
// path (in the temporary folder, the skills root, a folder another program writes) must
// not turn a write, a read or a removal into one somewhere else.
//
// Each folder on a path is looked up without following links, opened with
// O_NOFOLLOW|O_DIRECTORY and checked to be the folder that was looked up (device and
// inode); files are created O_CREAT|O_EXCL|O_NOFOLLOW. What gets created takes the modes
// the caller passes: private files in the temporary folder keep 0700/0600, folders other
// programs must read take 0755/0644.
//
// Error texts name the path as "skills path %q": they reach the user's skills notice.
// Functions are thread-safe; a DirRoot belongs to one task at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::base {

// An open folder handle; closes itself.
class DirRoot {
 public:
  DirRoot() = default;
  explicit DirRoot(int fd) : fd_(fd) {}
  DirRoot(DirRoot&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirRoot& operator=(DirRoot&& o) noexcept;
  DirRoot(const DirRoot&) = delete;
  DirRoot& operator=(const DirRoot&) = delete;
  ~DirRoot();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Permission bits for what a rooted write creates (the umask still applies).
struct RootModes {
  mode_t dir = 0700;
  mode_t file = 0600;
};

// Opens target, which must lie inside base, as a root: base itself must be a real folder
// (not a link) and so must every folder between base and target. With create, base and
// its parents and every missing folder down to target are made with dirMode. Errors:
// "skills path %q is outside %q" (target, base), "skills path %q is not a real folder"
// (base), "skills path %q is a link or not a folder" and "skills path %q changed while
// opening it" (the component), or the file system's.
Result<DirRoot> openRealDirRoot(const std::string& base, const std::string& target, bool create = false,
                                mode_t dirMode = 0700);

// Opens the folder at path (relative, "/"-separated; "" or "." is the root itself) below
// root, making missing ones with dirMode when create is set. A ".." element, a link or a
// file on the way fails ("skills path %q is a link or not a folder", the prefix); a
// missing folder without create fails with kind "not_found".
Result<DirRoot> rootOpenDir(const DirRoot& root, const std::string& path, bool create = false,
                            mode_t dirMode = 0700);

// Makes every missing folder of path below root (mode dirMode).
Status rootMkdirAll(const DirRoot& root, const std::string& path, mode_t dirMode);

// Removes path below root and everything under it, never following a link (a link is
// removed as a link). A missing path is no error. The first failure stops the removal.
Status rootRemoveAll(const DirRoot& root, const std::string& path);

// Opens the regular file at path below root for reading: no link anywhere on the way, and
// non-blocking until it is known to be a regular file, so a FIFO in its place cannot hang
// the caller. Kinds: "not_found", "link" (the file itself is a link), "not_regular".
// The caller closes the descriptor.
Result<int> rootOpenFile(const DirRoot& root, const std::string& path);

// The whole content of the regular file at path below root (see rootOpenFile).
Result<std::string> rootReadFile(const DirRoot& root, const std::string& path);

// The entry names of the root's own folder ("." and ".." left out), byte-wise sorted.
Result<std::vector<std::string>> rootListNames(const DirRoot& root);

// True when root/name is a real folder whose regular files are exactly these (relative
// path to text, byte for byte), with no link anywhere below it. Empty extra folders do
// not spoil a match.
bool skillFolderMatches(const DirRoot& root, const std::string& name,
                        const std::map<std::string, std::string>& files);

// Leaves root/name untouched when skillFolderMatches holds; otherwise removes it and
// writes the files afresh (folders modes.dir, files modes.file, created exclusively).
Status rebuildSkillFolder(const DirRoot& root, const std::string& name,
                          const std::map<std::string, std::string>& files, RootModes modes);

}  // namespace kavrino::base
