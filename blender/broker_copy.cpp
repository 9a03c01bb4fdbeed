/*
 * Copies and compares files through open descriptors, so that a path swapped midway does not
 * change what is worked on. The copy functions open source and target folder in their own ways and
 * all end in blenderBrokerWriteAt, which fills a temporary, sets mode and time, and renames it.
 * Times are stored and compared at the same microsecond precision, so a fresh copy counts as the
 * same file as its source. The tree functions step one name at a time from a held folder.
 */
#include "blender/broker_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/safe_files.h"

namespace kavrino::blender {
namespace {

constexpr int kBrokerDirFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
constexpr int kBrokerCreateTries = 8;

base::Error brokerNotPlain(const std::string& shown) { return base::Error(fmt::format("{} is not a plain file", shown)); }

base::Error brokerTooLarge(const std::string& shown) {
  return base::Error(fmt::format("{} is larger than 2 GiB; not copied", shown));
}

// Nanoseconds are cut, not rounded: 1 s and 1999 ns gives 1000001. setBrokerFileMTime cuts the
// same way, so a copy does not look older than its source because of lost digits.
int64_t brokerMicros(const timespec& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

// Copies from in to out, at most limit bytes; more than that fails with brokerTooLarge.
base::Status brokerCopyBytes(int in, int out, const std::string& sourceShown, const std::string& targetShown) {
  int64_t copied = 0;
  bool kernelCopy = true;
  std::vector<char> buf;
  for (;;) {
    // One byte beyond the limit may be asked for, to tell a source of exactly the limit from a
    // longer one. With copied at the limit, want is 1: getting 0 bytes ends well, getting 1 trips
    // the check below.
    const int64_t want = std::min<int64_t>(int64_t{1} << 24, kBrokerCopyLimit + 1 - copied);
    ssize_t n = -1;
    if (kernelCopy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(want), 0);
      // On these errors the loop changes to read and write for good. The null offsets made
      // copy_file_range advance both file positions, so the fallback carries on after the bytes
      // already copied, and the count in copied stays right.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)) {
        kernelCopy = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = ::read(in, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(want)));
      if (n > 0) {
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
          ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
          if (w < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::errnoError("write " + targetShown, errno));
          }
          done += static_cast<size_t>(w);
        }
      }
    }
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("copy " + sourceShown, errno));
    }
    copied += n;
    if (copied > kBrokerCopyLimit) return base::fail(brokerTooLarge(sourceShown));
  }
}

// The folder of path, reached through the Blender file layer (a walk in a writable root).
base::Result<base::UniqueFd> brokerFolderOf(const std::string& path, bool create = false, mode_t mode = 0700) {
  auto dir = openBlenderDir(base::dirName(path), create, mode);
  if (!dir) return base::fail(dir.error());
  return std::move(dir->fd);
}

}  // namespace

base::Result<base::UniqueFd> openBrokerFileAt(int dirFd, const std::string& name, const std::string& shown, bool follow) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::fail(base::errnoError("open " + shown, errno).withKind("open"));
  base::UniqueFd file(fd);
  struct stat st;
  // Checked on the open descriptor, so the answer holds for the file that will be read even if the
  // name is swapped afterwards. UniqueFd already owns it, so a refused file is closed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail(brokerNotPlain(shown));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

base::Result<base::UniqueFd> openBrokerNoFollow(const std::string& path) {
  auto dir = brokerFolderOf(path);
  if (!dir) return base::fail(dir.error());
  return openBrokerFileAt(dir->get(), base::baseName(path), path, false);
}

void setBrokerFileMTime(int fd, const timespec& time) {
  timespec t = time;
  t.tv_nsec = t.tv_nsec / 1000 * 1000;
  timespec both[2] = {t, t};
  (void)::futimens(fd, both);
}

bool blenderBrokerMTimeAfter(const timespec& t1, const timespec& t2) { return brokerMicros(t1) > brokerMicros(t2); }

std::optional<struct stat> brokerStatAt(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> brokerStat(const std::string& path) {
  auto dir = brokerFolderOf(path);
  if (!dir) return std::nullopt;
  return brokerStatAt(dir->get(), base::baseName(path));
}

base::Result<std::string> blenderBrokerWriteAt(int sourceFd, const std::string& sourceShown, int dirFd,
                                               const std::string& name, const std::string& targetShown,
                                               const BrokerWriteOptions& opts) {
  struct stat source;
  if (::fstat(sourceFd, &source) != 0) return base::fail(base::errnoError("stat " + sourceShown, errno));
  // Refuses an oversized source before a temporary exists; brokerCopyBytes applies the limit again
  // for one that grows after this.
  if (source.st_size > kBrokerCopyLimit) return base::fail(brokerTooLarge(sourceShown));
  auto existing = brokerStatAt(dirFd, name);
  if (opts.checkTarget && existing && !S_ISREG(existing->st_mode)) {
    return base::fail(fmt::format("{} is not a plain file; not replaced", targetShown));
  }
  // The rename brings in a new inode, so the old mode has to be carried over: a target at 0600
  // stays 0600. A link or folder at the name has no say.
  const mode_t mode =
      opts.keepTargetMode && existing && S_ISREG(existing->st_mode) ? (existing->st_mode & 07777) : opts.mode;

  std::string tmp;
  int fd = -1;
  // The temporary lies in the target's own folder because a rename cannot cross file systems.
  // O_EXCL refuses a taken name, the one error that earns another random name. Mode 0600 keeps a
  // half-written file from other users until fchmod sets the final mode.
  for (int i = 0; i < kBrokerCreateTries && fd < 0; ++i) {
    tmp = "." + name + "." + blenderRandomHex(6) + kBrokerTempSuffix;
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string tmpShown = base::joinPath(base::dirName(targetShown), tmp);
  if (fd < 0) return base::fail(base::errnoError("create " + tmpShown, errno));
  // The error is built as the argument, so errno is read before unlinkat can change it. A failure
  // after this point has to return through here, or the temporary stays behind.
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return base::fail(std::move(e));
  };
  if (auto s = brokerCopyBytes(sourceFd, fd, sourceShown, targetShown); !s) {
    ::close(fd);
    return fail(s.error());
  }
  (void)::fchmod(fd, mode);
  // Has to come after the last write, which would set the modification time to now.
  if (opts.mtime) setBrokerFileMTime(fd, *opts.mtime);
  // Some file systems report a failed write only at close, so the result is checked before the
  // rename puts the file in place.
  if (::close(fd) != 0) return fail(base::errnoError("close " + tmpShown, errno));

  std::string landed = name;
  if (!opts.noReplace) {
    if (::renameat(dirFd, tmp.c_str(), dirFd, landed.c_str()) != 0) {
      return fail(base::errnoError("rename " + tmpShown + " " + targetShown, errno));
    }
    return landed;
  }
  // The rename itself tests whether the name is free, so a file that appears at the last moment is
  // kept. If cube.obj is taken and nextName gives "cube (2).obj", the second try lands there. A
  // repeated name would fail again, so it ends the loop as an empty one does.
  for (;;) {
    if (::renameat2(dirFd, tmp.c_str(), dirFd, landed.c_str(), RENAME_NOREPLACE) == 0) return landed;
    int err = errno;
    if (err != EEXIST) return fail(base::errnoError("rename " + tmpShown + " " + targetShown, err));
    std::string next = opts.nextName ? opts.nextName() : "";
    if (next.empty() || next == landed) {
      return fail(base::errnoError("rename " + tmpShown + " " + targetShown, err).withKind("exists"));
    }
    landed = next;
  }
}

base::Result<std::string> blenderBrokerWriteFrom(int sourceFd, const std::string& sourceShown, const std::string& target,
                                                 const BrokerWriteOptions& opts) {
  auto dir = brokerFolderOf(target);
  if (!dir) return base::fail(dir.error());
  auto name = blenderBrokerWriteAt(sourceFd, sourceShown, dir->get(), base::baseName(target), target, opts);
  if (!name) return base::fail(name.error());
  return base::joinPath(base::dirName(target), *name);
}

base::Result<std::string> blenderBrokerCopyFileWith(const std::string& source, const std::string& target,
                                                    BrokerWriteOptions opts) {
  auto dir = brokerFolderOf(source);
  if (!dir) return base::fail(dir.error());
  // This lstat lets a link be reported as not a plain file instead of as a failed open. The open
  // and fstat below still decide, as the entry may change in between.
  auto st = brokerStatAt(dir->get(), base::baseName(source));
  if (!st) return base::fail(base::errnoError("lstat " + source, errno));
  if (!S_ISREG(st->st_mode)) return base::fail(brokerNotPlain(source));
  auto in = openBrokerFileAt(dir->get(), base::baseName(source), source, false);
  if (!in) return base::fail(in.error());
  struct stat opened;
  if (::fstat(in->get(), &opened) != 0) return base::fail(brokerNotPlain(source));
  // Read from the open descriptor, so the time belongs to the bytes being copied; it overrides any
  // mtime set by the caller.
  opts.mtime = opened.st_mtim;
  return blenderBrokerWriteFrom(in->get(), source, target, opts);
}

base::Status blenderBrokerCopyFile(const std::string& source, const std::string& target, bool checkTarget) {
  BrokerWriteOptions opts;
  opts.checkTarget = checkTarget;
  auto written = blenderBrokerCopyFileWith(source, target, opts);
  if (!written) return base::fail(written.error());
  return {};
}

namespace {

base::Result<base::UniqueFd> openBrokerUserFile(const std::string& source) {
  return openBrokerFileAt(AT_FDCWD, source, source, true);
}

}  // namespace

base::Status blenderBrokerCopyUserFileAt(const std::string& source, int dirFd, const std::string& name,
                                         const std::string& targetShown) {
  auto in = openBrokerUserFile(source);
  if (!in) return base::fail(in.error());
  struct stat st;
  ::fstat(in->get(), &st);
  BrokerWriteOptions opts;
  opts.mtime = st.st_mtim;
  auto written = blenderBrokerWriteAt(in->get(), source, dirFd, name, targetShown, opts);
  if (!written) return base::fail(written.error());
  return {};
}

base::Status blenderBrokerCopyUserFile(const std::string& source, const std::string& target) {
  auto dir = brokerFolderOf(target);
  if (!dir) return base::fail(dir.error());
  return blenderBrokerCopyUserFileAt(source, dir->get(), base::baseName(target), target);
}

// Reads from the current offsets and leaves both moved, so a caller that wants to read either file
// again must rewind it.
bool blenderBrokerSameBytesFds(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    ssize_t na = ::read(a, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    size_t got = 0;
    // One read of b may return less than the read of a did, so b is read until both buffers cover
    // the same range. Reaching its end early means b is shorter.
    while (got < static_cast<size_t>(na)) {
      ssize_t nb = ::read(b, bb.data() + got, static_cast<size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (std::memcmp(ba.data(), bb.data(), got) != 0) return false;
    // At the end of a, b must end too; a further byte means it grew after the size check.
    if (na == 0) {
      char extra;
      return ::read(b, &extra, 1) == 0;
    }
  }
}

bool blenderBrokerSameBytes(const std::string& a, const std::string& b) {
  auto fa = openBrokerNoFollow(a);
  if (!fa) return false;
  auto fb = openBrokerUserFile(b);
  if (!fb) return false;
  return blenderBrokerSameBytesFds(fa->get(), fb->get());
}

// The order of arguments matters: with equal sizes, a from 5 s and b from 7 s count as the same,
// but a from 9 s and b from 7 s do not. The contents are not read.
bool blenderBrokerSameStat(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
         !blenderBrokerMTimeAfter(a.st_mtim, b.st_mtim);
}

bool blenderBrokerSameFile(const std::string& a, const std::string& b) {
  auto sa = brokerStat(a);
  auto sb = sa ? brokerStat(b) : std::nullopt;
  return sa && sb && blenderBrokerSameStat(*sa, *sb);
}

std::optional<base::UniqueFd> brokerOpenDirBelow(int rootFd, const std::string& rel, bool create, mode_t mode) {
  int first = ::openat(rootFd, ".", kBrokerDirFlags);
  if (first < 0) return std::nullopt;
  base::UniqueFd current(first);
  for (auto part : base::split(rel, '/')) {
    // Empty and "." parts are skipped, so an empty rel yields the root itself and a//b equals a/b.
    // A ".." part is refused because it would climb out.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    const std::string name(part);
    int fd = ::openat(current.get(), name.c_str(), kBrokerDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because the folder may have appeared since the failed open; the open
      // that follows still refuses a link or a file.
      if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return std::nullopt;
      fd = ::openat(current.get(), name.c_str(), kBrokerDirFlags);
    }
    if (fd < 0) return std::nullopt;
    current.reset(fd);
  }
  return current;
}

namespace {

bool brokerWalkBelow(int dirFd, const std::string& rel, const BrokerVisit& visit, bool* stopped, int depth) {
  // fdopendir takes over its descriptor and closedir closes it, so the listing gets its own and
  // dirFd stays usable for the entries.
  int listFd = ::openat(dirFd, ".", kBrokerDirFlags);
  if (listFd < 0) return false;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  bool complete = errno == 0;
  ::closedir(d);
  // The listing is complete and closed before the first visit, so entries that a visit adds to
  // this folder are not walked.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto st = brokerStatAt(dirFd, name);
    if (!st) {
      complete = false;
      continue;
    }
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    BrokerWalk step = visit(childRel, dirFd, name, *st);
    if (step == BrokerWalk::Stop) {
      *stopped = true;
      return false;
    }
    if (step == BrokerWalk::Skip || !S_ISDIR(st->st_mode)) continue;
    if (depth >= base::kMaxTreeDepth) {
      KLOG("[BLENDER][BROKER] walk skipped {}", base::folderTooDeepText(childRel));
      complete = false;
      continue;
    }
    // A folder swapped for a link since the lstat fails to open here, so the walk does not leave
    // the tree.
    int child = ::openat(dirFd, name.c_str(), kBrokerDirFlags);
    if (child < 0) {
      complete = false;
      continue;
    }
    base::UniqueFd held(child);
    if (!brokerWalkBelow(child, childRel, visit, stopped, depth + 1)) complete = false;
    if (*stopped) return false;
  }
  return complete;
}

}  // namespace

bool walkBrokerTree(int rootFd, const BrokerVisit& visit) {
  bool stopped = false;
  return brokerWalkBelow(rootFd, "", visit, &stopped, 0) && !stopped;
}

}  // namespace kavrino::blender
