/*
 * Works through open folder descriptors, so that each element of a path is looked up relative to
 * the folder already opened before it. openRealDirRoot reaches the base by its path; below that,
 * openChild steps down one name at a time, and rootOpenDir and openParent are loops or wrappers
 * around it. Removal, matching, reading and creating then handle the last element with their own
 * call that does not follow links. rebuildSkillFolder chains these steps: match, remove, make the
 * folder, write the files. The only state carried along is the descriptors, and failures travel up
 * as Result or Status values.
 */
#include "base/dir_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::base {
// A named namespace: unity builds put other files' private helpers beside these.
namespace rooted {
namespace {

// O_NOFOLLOW and O_DIRECTORY make the open itself fail if a link or file took the folder's place
// after its lookup.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error linkOrNotFolder(const std::string& shown) {
  return Error("skills path " + goQuote(shown) + " is a link or not a folder");
}

// Only ENOENT gets a kind. rootRemoveAll relies on it to tell a missing parent, which is fine,
// from a real failure.
Error lookupError(const std::string& what, int err) {
  Error e = errnoError(what, err);
  if (err == ENOENT) e.withKind("not_found");
  return e;
}

// Opens the child folder name of dirfd without following a link, making it first when it
// is missing and create is set, and checks that the opened folder is the one looked up.
Result<DirRoot> openChild(int dirfd, const std::string& name, bool create, mode_t mode, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err != ENOENT || !create) return fail(lookupError("lstat " + shown, err));
    // EEXIST is accepted because another process may make the folder between the lookup and this
    // call. The second lookup then examines whatever is there, so a link that appeared in the gap
    // still fails the folder check below.
    if (::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + shown, errno));
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(lookupError("lstat " + shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(linkOrNotFolder(shown));
  int fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd < 0) {
    // The entry was a folder when looked up, so either errno means it was replaced since. The
    // caller gets the same error as for a link found at once.
    if (errno == ELOOP || errno == ENOTDIR) return fail(linkOrNotFolder(shown));
    return fail(lookupError("open " + shown, errno));
  }
  // Owned from here on, so the early return below closes the descriptor.
  DirRoot child(fd);
  struct stat opened {};
  // Device and inode together identify a folder. A different real folder swapped in after the
  // lookup passes the open flags and is noticed only here.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return fail(Error("skills path " + goQuote(shown) + " changed while opening it"));
  return child;
}

// The "/"-separated elements of a relative path without empty and "." ones; a ".." or an
// absolute path fails, since a rooted path never leaves its root.
Result<std::vector<std::string>> relativeParts(const std::string& path) {
  // For "a//./b/" the result is {a, b}; "" and "." give an empty list, which rootOpenDir takes as
  // the root and openParent refuses. Nothing is resolved: "a/../b" fails although it would end up
  // inside.
  if (startsWith(path, "/")) return fail(Error("skills path " + goQuote(path) + " is not relative"));
  std::vector<std::string> parts;
  for (std::string_view part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(Error("skills path " + goQuote(path) + " leaves its folder"));
    parts.emplace_back(part);
  }
  return parts;
}

// Opens the parent folder of a path's last element and returns the element's name.
Result<std::pair<DirRoot, std::string>> openParent(const DirRoot& root, const std::string& path) {
  auto parts = relativeParts(path);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(Error("skills path " + goQuote(path) + " names no entry"));
  std::string leaf = parts->back();
  std::string dir;
  // Joins all but the last element: a/b/c gives dir "a/b" and leaf "c". A single element leaves
  // dir empty, which opens the root itself.
  for (size_t i = 0; i + 1 < parts->size(); ++i) dir += (i ? "/" : "") + (*parts)[i];
  auto parent = base::rootOpenDir(root, dir, false);
  if (!parent) return fail(parent.error());
  return std::pair{std::move(*parent), std::move(leaf)};
}

// The names are collected in full before returning, so callers can remove entries or descend while
// going through them.
Result<std::vector<std::string>> listFd(int dirfd) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller's handle stays open.
  int fd = ::dup(dirfd);
  if (fd < 0) return fail(errnoError("list folder", errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("list folder", err));
  }
  ::rewinddir(d);  // the duplicate shares its offset with any earlier listing
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It has
  // to be zero before each call, since the work in the loop may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errnoError("list folder", err));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes children before their folder, since only an empty folder can be removed. Each level
// keeps its folder open while it recurses, so the depth cap bounds open descriptors as well as the
// stack. The entry named by the caller has depth 0, and shown grows with each level so that an
// error names the exact entry.
Status removeEntry(int parentfd, const std::string& name, const std::string& shown, int depth = 0) {
  struct stat st {};
  if (::fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errnoError("lstat " + shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth > kMaxTreeDepth) return fail(Error(folderTooDeepText(shown), "too_deep"));
    // Checks the entry again while opening it, so a folder replaced by a link after the lookup
    // gives an error and the link's target is not emptied. The mode is unused because create is
    // false.
    auto dir = openChild(parentfd, name, false, 0, shown);
    if (!dir) return fail(dir.error());
    auto names = listFd(dir->fd());
    if (!names) return fail(wrap(names.error(), shown));
    for (const auto& child : *names) {
      if (auto s = removeEntry(dir->fd(), child, shown + "/" + child, depth + 1); !s) return s;
    }
  }
  // Without AT_REMOVEDIR a link is removed itself and its target stays. ENOENT counts as success
  // because the entry is gone either way.
  if (::unlinkat(parentfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return fail(errnoError("remove " + shown, errno));
  return {};
}

// A write may take only part of the data. If 4 of 10 bytes are taken, the view shrinks to the
// other 6 and the loop goes on; empty data succeeds without a call.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO instead of being tried again without
    // end.
    if (n <= 0) return fail(errnoError("write", n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads until end of file and does not rely on a size taken earlier. A 40000-byte file needs at
// least three reads for its data and one more that returns 0.
Result<std::string> readAll(int fd) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Walks dirfd depth-first, checking each regular file against files under prefix; counts
// the files that matched. False on anything that is not a folder or a matching file.
bool matchBelow(int dirfd, const std::string& prefix, const std::map<std::string, std::string>& files,
                size_t& matched, int depth = 0) {
  if (depth > kMaxTreeDepth) return false;
  auto names = listFd(dirfd);
  if (!names) return false;
  for (const auto& name : *names) {
    // Builds the same form as the keys of files: "SKILL.md" at the top, "references/a.md" one
    // level down.
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Folders are not counted, so empty ones do no harm. A wanted file that is absent is not
    // noticed here either; the caller finds it by comparing the count.
    if (S_ISDIR(st.st_mode)) {
      auto sub = openChild(dirfd, name, false, 0, rel);
      if (!sub || !matchBelow(sub->fd(), rel, files, matched, depth + 1)) return false;
      continue;
    }
    auto want = files.find(rel);
    if (!S_ISREG(st.st_mode) || want == files.end()) return false;
    // A cheap test that avoids reading a file which cannot match. The comparison of the text below
    // still decides.
    if (static_cast<size_t>(st.st_size) != want->second.size()) return false;
    // O_NONBLOCK keeps the open from hanging if a FIFO replaced the file after the lookup; the
    // fstat below then rejects it.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened {};
    bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    auto got = regular ? readAll(fd) : Result<std::string>(fail(Error("not a regular file")));
    ::close(fd);
    if (!got || *got != want->second) return false;
    ++matched;
  }
  return true;
}

}  // namespace
}  // namespace rooted

// Closes the handle held so far before taking the other one. The walks depend on this: each step
// down assigns the child to cur, which closes its parent. Setting the source to -1 keeps its
// destructor from closing the descriptor a second time.
DirRoot& DirRoot::operator=(DirRoot&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirRoot::~DirRoot() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirRoot> openRealDirRoot(const std::string& baseDir, const std::string& target, bool create,
                                mode_t dirMode) {
  std::string base = cleanPath(baseDir);
  std::string dir = cleanPath(target);
  std::string rel;
  // Compares cleaned text before touching the file system. The slash added to the base makes /a/b
  // accept /a/b/c but refuse /a/bc. With base /a and target /a/b/c, rel starts at offset 3 and is
  // "b/c". A base of "." is no textual prefix, so any relative target that does not start by
  // climbing out counts as inside.
  if (dir == base) {
    rel = ".";
  } else if (base != "." && startsWith(dir, base == "/" ? "/" : base + "/")) {
    rel = dir.substr(base == "/" ? 1 : base.size() + 1);
  } else if (base == "." && !startsWith(dir, "/") && dir != ".." && !startsWith(dir, "../")) {
    rel = dir;
  } else {
    return fail(Error("skills path " + goQuote(dir) + " is outside " + goQuote(base)));
  }
  if (create) {
    if (auto s = makeDirs(base, dirMode); !s) return fail(s.error());
  }
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) return fail(rooted::lookupError("lstat " + base, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error("skills path " + goQuote(base) + " is not a real folder"));
  int basefd = ::open(base.c_str(), rooted::kDirFlags);
  if (basefd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(Error("skills path " + goQuote(base) + " is not a real folder"));
    return fail(rooted::lookupError("open " + base, errno));
  }
  DirRoot cur(basefd);
  for (std::string_view part : split(rel, '/')) {
    std::string name(part);
    // Errors name just this element, such as "link" for base/link/x, whereas rootOpenDir names the
    // whole prefix walked so far.
    auto next = rooted::openChild(cur.fd(), name, create, dirMode, name);
    if (!next) return fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

Result<DirRoot> rootOpenDir(const DirRoot& root, const std::string& path, bool create, mode_t dirMode) {
  auto parts = rooted::relativeParts(path);
  if (!parts) return fail(parts.error());
  // The walk closes each folder it leaves, so it starts from a duplicate and the caller's root
  // stays open. For an empty path the duplicate is the result.
  int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("open folder", errno));
  DirRoot cur(fd);
  std::string prefix;
  for (const auto& name : *parts) {
    prefix = prefix.empty() ? name : prefix + "/" + name;
    auto next = rooted::openChild(cur.fd(), name, create, dirMode, prefix);
    if (!next) return fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

// Folders that already exist keep their mode. The handle to the last one is closed on return.
Status rootMkdirAll(const DirRoot& root, const std::string& path, mode_t dirMode) {
  auto dir = rootOpenDir(root, path, true, dirMode);
  if (!dir) return fail(dir.error());
  return {};
}

Status rootRemoveAll(const DirRoot& root, const std::string& path) {
  auto parent = rooted::openParent(root, path);
  if (!parent) {
    // If a folder above the entry is missing, the entry cannot exist, so there is nothing to
    // remove. A link or file on the way is still an error.
    if (parent.error().kind() == "not_found") return {};
    return fail(parent.error());
  }
  return rooted::removeEntry(parent->first.fd(), parent->second, cleanPath(path));
}

Result<int> rootOpenFile(const DirRoot& root, const std::string& path) {
  auto parent = rooted::openParent(root, path);
  if (!parent) return fail(parent.error());
  const auto& [dir, leaf] = *parent;
  std::string shown = cleanPath(path);
  int fd = ::openat(dir.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = rooted::lookupError("open " + shown, err);
    // Concerns the last element only; a link further up already failed in openParent, without this
    // kind.
    if (err == ELOOP) e.withKind("link");
    return fail(std::move(e));
  }
  struct stat st {};
  // Checks the open descriptor, so the answer holds for what will be read even if the name changes
  // later. A folder opens for reading without error and is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("open " + shown + ": not a regular file", "not_regular"));
  }
  // Non-blocking mode was needed just for the open, so the caller gets an ordinary descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> rootReadFile(const DirRoot& root, const std::string& path) {
  auto file = rootOpenFile(root, path);
  if (!file) return fail(file.error());
  // The descriptor is closed before the result is examined, so a failed read releases it too.
  auto data = rooted::readAll(*file);
  ::close(*file);
  if (!data) return fail(wrap(data.error(), cleanPath(path)));
  return data;
}

Result<std::vector<std::string>> rootListNames(const DirRoot& root) { return rooted::listFd(root.fd()); }

bool skillFolderMatches(const DirRoot& root, const std::string& name,
                        const std::map<std::string, std::string>& files) {
  auto dir = rootOpenDir(root, name, false);
  if (!dir) return false;
  size_t matched = 0;
  // The walk shows that each file found is wanted; equal counts then show that each wanted file
  // was found. With two files wanted and one present, matched is 1 and the result is false.
  return rooted::matchBelow(dir->fd(), "", files, matched) && matched == files.size();
}

Status rebuildSkillFolder(const DirRoot& root, const std::string& name,
                          const std::map<std::string, std::string>& files, RootModes modes) {
  // Modes are not compared, so a matching folder keeps the ones it has even when modes differs.
  // When a later step fails, what was written so far stays, and the next call compares again.
  if (skillFolderMatches(root, name, files)) return {};
  if (auto s = rootRemoveAll(root, name); !s) return s;
  auto parent = rooted::openParent(root, name);
  if (!parent) return fail(parent.error());
  // Unlike openChild, this does not accept EEXIST: after the removal the name must be free, so
  // anything that appeared there since is an error.
  if (::mkdirat(parent->first.fd(), parent->second.c_str(), modes.dir) != 0)
    return fail(errnoError("mkdir " + cleanPath(name), errno));
  auto folder = rootOpenDir(root, name, false);
  if (!folder) return fail(folder.error());
  for (const auto& [rel, text] : files) {  // sorted by path
    std::string shown = cleanPath(name) + "/" + rel;
    std::string sub = dirName(rel);
    auto dir = rootOpenDir(*folder, sub, true, modes.dir);
    if (!dir) return fail(dir.error());
    std::string leaf = baseName(rel);
    // A key ending in a slash names a folder, whatever baseName makes of it.
    if (leaf.empty() || leaf == "." || leaf == ".." || rel.back() == '/')
      return fail(Error("skills path " + goQuote(shown) + " names no file"));
    // With O_EXCL an existing entry fails the call, even a link that points nowhere, so text never
    // goes into something already there.
    int fd = ::openat(dir->fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      modes.file);
    if (fd < 0) return fail(errnoError("create " + shown, errno));
    auto written = rooted::writeAll(fd, text);
    // Closed before either result is judged, so a failed write leaks nothing. A close can itself
    // report a write error, which is why its result counts too.
    int closed = ::close(fd);
    if (!written) return fail(wrap(written.error(), shown));
    if (closed != 0) return fail(errnoError("close " + shown, errno));
  }
  return {};
}

}  // namespace kavrino::base
