/*
 * Replaces a file's contents so that readers see either the old text or the new, never half of
 * one. rewriteFileAtomically follows links to the real file, passes its text to the caller's
 * transform, writes the result to a temporary file beside it and renames that over the target.
 * Before the rename it reads the target again and starts over if the text has changed, so a
 * transform may run up to five times and must give a sound result on each call.
 */
#include "studio/file_rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::studio {
namespace {

// Has three outcomes: the text, an empty optional when the file does not exist, or an error for
// anything else.
base::Result<std::optional<std::string>> readIfPresent(const std::string& path, size_t maxBytes) {
  auto data = base::readRegularFile(path, maxBytes);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().sysErrno() == ENOENT) return std::optional<std::string>();
  return base::fail(data.error());
}

// write may take only part of the data, so the loop goes on from off; an interrupted call is
// simply tried again.
base::Status writeAll(int fd, const std::string& data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("write " + name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string resolveLinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  // A dangling link: its target is where the file is to be.
  std::string current = path;
  // The limit ends a circle of links, such as a to b and back to a.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return current;
    // readlink adds no terminating zero, so the length it returned sets the end of the string.
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the folder that holds the link, not from the working
    // directory.
    current = target.starts_with("/") ? target : base::joinPath(base::dirName(current), target);
  }
  return current;
}

base::Result<bool> rewriteFileAtomically(const std::string& path, const RewriteTransform& transform,
                                         const RewriteOptions& opts) {
  // Renaming onto the link's own path would replace the link with a plain file, so the real target
  // is used from here on.
  std::string target = resolveLinkTarget(path);
  std::string folder = base::dirName(target);
  // A file edited between our read and our rename is read again and the change redone;
  // a file that keeps changing under us is left to its other writer.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto current = readIfPresent(target, opts.maxBytes);
    if (!current) return base::fail(current.error());
    mode_t mode = opts.newFileMode;
    if (*current) {
      struct stat st {};
      mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : opts.newFileMode;
    }
    auto next = transform(*current);
    if (!next) return base::fail(next.error());
    // The transform declined. Nothing has been created yet, so there is nothing to clean up.
    if (!*next) return false;
    // Removes the group and other bits: 0644 becomes 0600 and 0750 becomes 0700.
    if (opts.holdsSecret && opts.holdsSecret(**next)) mode = *current ? (mode & ~mode_t(077)) : 0600;

    auto rnd = base::secureRandomBytes(6);
    if (!rnd) return base::fail(rnd.error());
    // The temporary file shares the target's folder because rename is atomic only within one file
    // system.
    std::string temp = base::joinPath(folder, "." + base::baseName(target) + ".kavrino-" + base::hexEncode(*rnd) + ".tmp");
    // O_EXCL refuses a name that already exists, and 0600 keeps the contents private until the
    // final mode is set.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::errnoError("create " + temp, errno));
    base::Status written = writeAll(fd, **next, temp);
    if (written && ::fchmod(fd, mode) != 0) written = base::fail(base::errnoError("chmod " + temp, errno));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (written && ::fsync(fd) != 0) written = base::fail(base::errnoError("sync " + temp, errno));
    ::close(fd);
    if (!written) {
      ::unlink(temp.c_str());
      return base::fail(written.error());
    }
    auto now = readIfPresent(target, opts.maxBytes);
    // The comparison covers existence as well as text: a file that appeared or vanished since the
    // first read also counts as changed.
    if (!now || *now != *current) {
      ::unlink(temp.c_str());
      if (!now) return base::fail(now.error());
      continue;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      // Saved first, because unlink may overwrite errno.
      int err = errno;
      ::unlink(temp.c_str());
      return base::fail(base::errnoError("rename " + temp, err));
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here does not alter the result.
    if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return true;
  }
  return base::fail("rewrite " + target + ": the file kept changing while it was being rewritten");
}

}  // namespace kavrino::studio
