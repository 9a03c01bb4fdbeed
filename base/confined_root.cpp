/*
 * Opens regular files below an already open folder and refuses paths that lead out of it. The
 * kernel's openat2 is tried first, and a walk by rootOpenFile takes over where that call is
 * unavailable. Both ways end in the same fstat check, made on the open descriptor and not on the
 * path.
 */
#include "base/confined_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kavrino::base {
namespace {

std::atomic<bool> gOpenat2Available{true};

Error openError(const std::string& relative, int err) {
  Error e("open " + relative + ": " + std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) e.withKind("not_found");
  if (err == EXDEV) e.withKind("outside");
  return e;
}

}  // namespace

Result<DirRoot> openConfinedRoot(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(openError(dir, errno));
  return DirRoot(fd);
}

Result<int> openConfinedFile(const DirRoot& root, const std::string& relative) {
  int fd = -1;
  bool walked = false;
  if (gOpenat2Available.load()) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, root.fd(), relative.c_str(), &how, sizeof how));
    // ENOSYS and EPERM lead on to the walk; another error, such as ENOENT, is the final answer.
    if (fd < 0 && errno != ENOSYS && errno != EPERM) return fail(openError(relative, errno));
    walked = fd >= 0;
  }
  if (!walked) {
    // No openat2 (an old kernel, a seccomp filter): a walk that follows no link at all.
    auto opened = rootOpenFile(root, relative);
    if (!opened) {
      Error e = opened.error();
      // The walk refuses even links that stay inside, and callers see them under the same kind as
      // an escape.
      if (e.hasKind("link")) e.withKind("outside");
      return fail(std::move(e));
    }
    fd = *opened;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return fail(openError(relative, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("open " + relative + ": not a regular file", "not_regular"));
  }
  return fd;
}

void setConfinedOpenat2ForTesting(bool available) { gOpenat2Available.store(available); }

}  // namespace kavrino::base
