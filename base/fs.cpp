/*
 * Reads, creates, opens and removes files through POSIX calls. Writes go to a randomly named
 * temporary file that is renamed over the target, so a reader opening the path gets the old
 * content or the new, not a mixture. Where links must not redirect an operation, the code walks
 * one path component at a time with openat() and O_NOFOLLOW, holding a descriptor for the current
 * folder. File types and owners are checked on open descriptors where one exists, so the checks
 * describe the very file used afterwards.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::base {

std::string folderTooDeepText(std::string_view path) {
  return "folder too deep: " + goQuote(path) + " (over " + std::to_string(kMaxTreeDepth) + " levels)";
}

namespace {

// write() may take fewer bytes than offered: if it accepts 6 of 10, the loop sends the other 4.
Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

namespace {

Result<std::string> readFileWith(const std::string& path, size_t maxBytes, bool regularOnly) {
  // A regular-file read opens without blocking: a FIFO put in the file's place must not
  // hold the caller until some writer appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
  if (fd < 0) return fail(errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("stat " + path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(errnoError("read " + path, EISDIR));
  }
  if (regularOnly && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("read " + path + ": not a regular file", "not_regular"));
  }
  auto out = readOpenFile(fd, maxBytes, path);
  ::close(fd);
  return out;
}

}  // namespace

// Feeds the file to `take` piece by piece from the descriptor's current offset and leaves the
// descriptor open. The view points into a buffer the next read overwrites, so `take` must copy
// what it keeps; its first failure stops the reading and is returned unchanged.
Status readPieces(int fd, const std::string& path, const std::function<Status(std::string_view)>& take) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read " + path, errno));
    if (n == 0) return {};
    if (auto s = take(std::string_view(buf, static_cast<size_t>(n))); !s) return s;
  }
}

Result<std::string> readOpenFile(int fd, size_t maxBytes, const std::string& path) {
  std::string out;
  auto read = readPieces(fd, path, [&](std::string_view piece) -> Status {
    // Checked before appending, so `out` never grows past the limit: with maxBytes 10 and 8 bytes
    // held, a piece of 2 fits and one of 3 fails.
    if (out.size() + piece.size() > maxBytes) return fail(Error("read " + path + ": file too large", "too_large"));
    out.append(piece);
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) { return readFileWith(path, maxBytes, false); }

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  return readFileWith(path, maxBytes, true);
}

namespace {

// A path as an error shows it: a path too long to create may be megabytes.
std::string shownPath(const std::string& path) {
  constexpr size_t kShown = 200;
  if (path.size() <= kShown) return path;
  // If a three-byte character starts at 199, byte 200 is its second byte; the cut moves back to
  // 199 and drops the character whole.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  return path.substr(0, cut) + "... (" + std::to_string(path.size()) + " bytes)";
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  std::string clean = cleanPath(path);
  // The kernel refuses a longer path anyway (ENAMETOOLONG); refusing it here keeps a path of
  // thousands of levels from costing a stat per level first.
  if (clean.size() >= PATH_MAX) {
    // PATH_MAX counts the closing NUL, so on Linux 4095 bytes pass and 4096 are refused.
    return fail(Error("mkdir " + shownPath(clean) + ": file name too long (over " + std::to_string(PATH_MAX - 1) +
                          " bytes)",
                      "too_long")
                    .withErrno(ENAMETOOLONG));
  }
  struct stat st {};
  // A folder that already exists is accepted whatever its depth, and its mode is left as it is.
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir " + clean, ENOTDIR));
  }
  // No walk enters a folder that deep, and nothing real nests so far.
  auto levels = std::count(clean.begin(), clean.end(), '/') + (clean.front() == '/' ? 0 : 1);
  // "/a/b" has two slashes and "a/b" one slash plus one, so both count as two levels.
  if (levels > kMaxTreeDepth) {
    return fail(
        Error("mkdir " + shownPath(clean) + ": folder too deep (over " + std::to_string(kMaxTreeDepth) + " levels)",
              "too_deep"));
  }
  // The missing folders, deepest first, found by a loop rather than a call per level.
  std::vector<std::string> missing{clean};
  // For "/a/b/c" with only "/a" present, this collects "/a/b/c" and "/a/b" and stops at "/a"; the
  // loop below then creates them in reverse, parents first.
  for (;;) {
    std::string parent = dirName(missing.back());
    if (parent == missing.back() || parent == "." || parent == "/") break;
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + parent, ENOTDIR));
      break;
    }
    missing.push_back(std::move(parent));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder since the stat()
    // above.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + *it, errno));
  }
  return {};
}

// Until the rename succeeds `path` keeps its old content, and a failure after the temporary file
// was created tries to remove that file.
Status atomicWriteFile(const std::string& path, std::string_view data, AtomicWriteOptions opts) {
  std::string folder = dirName(path);
  auto rnd = secureRandomBytes(6);
  if (!rnd) return fail(rnd.error());
  std::string prefix = opts.tempPrefix.empty() ? "." + baseName(path) + ".tmp-" : opts.tempPrefix;
  // The temporary file shares the target's folder because rename() cannot cross file systems.
  std::string tmp = joinPath(folder, prefix + hexEncode(*rnd));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
  if (fd < 0) return fail(errnoError("create temp file " + tmp, errno));
  auto cleanup = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // open() applies the umask to the mode, so 0666 under umask 022 would yield 0644; fchmod() sets
  // the requested bits exactly.
  if (::fchmod(fd, opts.mode) != 0) return cleanup(errnoError("chmod " + tmp, errno));
  if (auto s = writeAllFd(fd, data); !s) return cleanup(s.error());
  // Syncing must precede the rename: otherwise a crash could leave the new name in place with
  // content that never reached the disk.
  if (opts.syncData && ::fsync(fd) != 0) return cleanup(errnoError("sync " + tmp, errno));
  // close() can report a delayed write error. The descriptor must not be closed again after it, so
  // this path does not use cleanup().
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + tmp, err));
  }
  if (opts.syncFolder) {
    // The rename has already taken effect, so a failure to sync the folder entry is not reported.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

namespace {

// Owns the folder descriptor a walk has reached. The walk replaces `fd` as it descends, and the
// destructor closes whichever is current on return.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The root: a real folder of this user, created 0700 when missing.
Result<int> openOwnedRoot(const std::string& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + root, errno));
  // The mkdir() above tolerates an existing name of any type, so O_DIRECTORY and O_NOFOLLOW reject
  // a file or a link in the root's place.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + root, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return fail(errnoError("open " + root, EPERM));
  }
  return fd;
}

}  // namespace

Status atomicWriteFileBelow(const std::string& root, const std::string& path, std::string_view data,
                            AtomicWriteOptions opts, mode_t folderMode) {
  std::string cleanRoot = cleanPath(root);
  std::string cleanTarget = cleanPath(path);
  // The added slash keeps "/data" from matching "/database/x".
  if (!startsWith(cleanTarget, cleanRoot == "/" ? "/" : cleanRoot + "/") || cleanTarget == cleanRoot) {
    return fail(Error("write " + path + ": not below " + root));
  }
  auto rootFd = openOwnedRoot(cleanRoot);
  if (!rootFd) return fail(rootFd.error());
  Fd dir(*rootFd);
  // For root "/data" and target "/data/a/b.txt" this leaves "a/b.txt": the loop walks into a, and
  // b.txt is the file name.
  std::string rest = cleanTarget.substr(cleanRoot == "/" ? 1 : cleanRoot.size() + 1);
  auto parts = split(rest, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    if (::mkdirat(dir.fd, name.c_str(), folderMode) != 0 && errno != EEXIST) {
      return fail(errnoError("mkdir " + name, errno));
    }
    // Whatever mkdirat() found already there is accepted only if it is a real folder. Later steps
    // work from this descriptor, so swapping the name for a link afterwards does not redirect
    // them.
    int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(errnoError("open folder " + name + " of " + path, errno));
    ::close(dir.fd);
    dir.fd = next;
  }
  std::string name(parts.back());
  auto rnd = secureRandomBytes(6);
  if (!rnd) return fail(rnd.error());
  std::string tmp = ".kavrino-tmp-" + hexEncode(*rnd);
  int fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
  if (fd < 0) return fail(errnoError("create temp file for " + path, errno));
  auto cleanup = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (::fchmod(fd, opts.mode) != 0) return cleanup(errnoError("chmod temp file for " + path, errno));
  if (auto s = writeAllFd(fd, data); !s) return cleanup(s.error());
  if (opts.syncData && ::fsync(fd) != 0) return cleanup(errnoError("sync temp file for " + path, errno));
  int closed = ::close(fd);
  // Marks the descriptor as closed even when close() failed, so cleanup() removes the file without
  // closing the number a second time.
  fd = -1;
  if (closed != 0) return cleanup(errnoError("close temp file for " + path, errno));
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) return cleanup(errnoError("rename " + path, errno));
  if (opts.syncFolder) ::fsync(dir.fd);
  return {};
}

std::string tempDir() {
  std::string t = env::get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

namespace {

// Whether only root or this user can change what the folder's entries name: owned by one
// of them, and not writable by others unless the sticky bit keeps others' hands off the
// entries they do not own.
bool tempFolderGuardsEntries(const struct stat& st, uid_t uid) {
  // A root-owned /tmp with mode 1777 passes through its sticky bit; with mode 0777 or 0775 it
  // would fail, since 022 covers group and other write.
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == uid) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Whether no other account can put another folder in path's place: every folder above it,
// as written and as resolved, guards its entries, and every link on the way belongs to root
// or this user.
bool tempPathAncestorsGuarded(const std::string& path, uid_t uid) {
  auto walk = [uid](const std::string& raw) {
    std::string clean = cleanPath(raw);
    if (clean.empty() || clean[0] != '/') return false;
    std::vector<std::string> prefixes{"/"};
    for (auto part : split(clean, '/')) {
      if (!part.empty()) prefixes.push_back(joinPath(prefixes.back(), part));
    }
    // For "/a/b" the prefixes are "/", "/a" and "/a/b". The last is exempt from the guard test
    // because the caller judges it itself, but it must exist, and a link there must have an
    // accepted owner.
    for (size_t i = 0; i < prefixes.size(); ++i) {
      struct stat link {}, st {};
      if (::lstat(prefixes[i].c_str(), &link) != 0 || ::stat(prefixes[i].c_str(), &st) != 0) return false;
      if (S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != uid) return false;
      if (i + 1 < prefixes.size() && !tempFolderGuardsEntries(st, uid)) return false;
    }
    return true;
  };
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return false;
  return walk(path) && walk(real);
}

}  // namespace

// Keeps TMPDIR when it is this user's own folder and closed to writes by others. Otherwise it
// makes or reuses a per-user folder, such as "/tmp/kavrino-1000" for user 1000, under TMPDIR if
// that guards its entries and under /tmp if not.
Result<std::string> ensurePrivateTempDir() {
  uid_t uid = ::geteuid();
  std::string given = env::get("TMPDIR");
  std::string parent = "/tmp";
  if (!given.empty() && tempPathAncestorsGuarded(given, uid)) {
    struct stat st {};
    if (::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0) {
      return given;
    }
    // A shared folder such as /tmp itself: a folder of our own beneath it.
    if (tempFolderGuardsEntries(st, uid)) parent = given;
  }
  std::string dir = joinPath(parent, "kavrino-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + dir, errno));
  struct stat st {};
  // The name may have existed before, as anything. lstat() shows a link as a link, which the
  // folder check refuses, and the mode is changed only once the owner is known to be us.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error("private temporary folder " + dir + " is not a folder"));
  if (st.st_uid != uid) return fail(Error("private temporary folder " + dir + " belongs to another user"));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errnoError("chmod " + dir, errno));
  }
  // The map serves code that goes through env, the C environment serves libraries that call
  // getenv(). setenv() must not race getenv(), so call this before other threads read the
  // environment.
  env::set("TMPDIR", dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

}  // namespace kavrino::base

namespace kavrino::base {

// Links in the folder part are followed; only the last component is held to the no-link rule.
Result<int> openRegularNoFollow(const std::string& path) {
  return openRegularBeneath(dirName(path), baseName(path));
}

}  // namespace kavrino::base

namespace kavrino::base {

// Returns a descriptor the caller must close. `root` may itself be or pass through a link; no
// component of `relative` may be one, and ".." is refused rather than resolved.
Result<int> openRegularBeneath(const std::string& root, std::string_view relative) {
  auto failOpen = [](const std::string& what, int err) {
    Error e = errnoError("open " + what, err);
    if (err == ENOENT) e.withKind("not_found");
    return fail(std::move(e));
  };
  // c_str() ends at the first NUL for open(), so "a\0b" would otherwise open "a".
  if (root.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos) {
    return fail(Error("open: path holds a NUL byte"));
  }
  std::vector<std::string_view> parts;
  for (auto part : split(relative, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(Error("open " + std::string(relative) + ": path leaves its folder"));
    parts.push_back(part);
  }
  if (parts.empty()) return fail(Error("open " + std::string(relative) + ": not a regular file"));
  int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return failOpen(root, errno);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int next = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dfd);
    // A link in place of a folder fails with ELOOP or ENOTDIR.
    if (next < 0) return failOpen(joinPath(root, std::string(relative)), err);
    dfd = next;
  }
  std::string last(parts.back());
  // Non-blocking so that a fifo in place of the file cannot hang the open.
  int fd = ::openat(dfd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  ::close(dfd);
  if (fd < 0) return failOpen(joinPath(root, std::string(relative)), err);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("open " + joinPath(root, std::string(relative)) + ": not a regular file"));
  }
  // Non-blocking mode was needed only for the open; the caller gets an ordinary blocking
  // descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace kavrino::base

namespace kavrino::base {
namespace {

// Takes ownership of `dirFd`: fdopendir() adopts it and closedir() closes it, or it is closed here
// on failure. Entries that cannot be examined or removed are skipped, and the result counts only
// files actually removed.
int sweepBelow(int dirFd, std::string_view prefix, std::chrono::system_clock::time_point cutoff, bool recursive,
               int depth) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Subfolders wait until this folder has been read to its end; closedir() comes later still,
      // since openat() needs the stream's descriptor.
      if (recursive) folders.emplace_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !startsWith(name, prefix) || st.st_uid != ::getuid()) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // With a cutoff of 6400, a file dated 6399 is removed and one dated 6400 stays.
    if (modified >= cutoff) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  // A deeper tree is not a store of ours.
  for (const auto& name : folders) {
    if (depth >= kMaxTreeDepth) break;
    int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) removed += sweepBelow(sub, prefix, cutoff, recursive, depth + 1);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

int sweepStaleTempFiles(const std::string& root, std::string_view prefix, std::chrono::seconds olderThan,
                        bool recursive) {
  // An empty prefix would match all names, and the sweep would then remove unrelated old files of
  // this user.
  if (prefix.empty()) return 0;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return sweepBelow(fd, prefix, std::chrono::system_clock::now() - olderThan, recursive, 0);
}

}  // namespace kavrino::base
