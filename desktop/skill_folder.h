// Skill folders in the temporary folder, written through folder handles that never follow
// a link: a planted link in a predictable path must not turn a write or a removal into
// one somewhere else.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace kavrino::desktop {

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

// Opens target (inside base) as a root after checking that every folder from base to it
// is a real folder, not a link; with create, missing ones are made (mode 0700). Errors:
// "skills path %q is outside %q", "skills path %q is not a real folder", or the file
// system's.
base::Result<DirRoot> openRealDirRoot(const std::string& base, const std::string& target, bool create);

// Leaves root/name untouched when it holds exactly these files (relative path to text);
// otherwise removes it and writes them afresh (folders 0700, files 0600, exclusively).
base::Status rebuildSkillFolder(const DirRoot& root, const std::string& name,
                                const std::map<std::string, std::string>& files);

// Removes root/name and everything below it without following links; a missing entry is
// no error.
base::Status rootRemoveAll(const DirRoot& root, const std::string& name);

// Lower case, runs of other characters turned into one "-", no "-" at either end, at most
// 64 characters.
std::string normalizeUserSkillSlug(const std::string& slug);

}  // namespace kavrino::desktop
