/*
 * Reads whole script files and creates new ones through raw descriptors. Reading opens the file
 * without following links, then hands the descriptor to readAllAndClose, which owns it from there.
 * Creation is independent of this and removes its own file on failure.
 */
#include "sourcecontrol/mirror_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/fs.h"

namespace kavrino::sourcecontrol {

base::Result<std::string> readAllAndClose(int fd, const std::string& path) {
  auto out = base::readOpenFile(fd, std::numeric_limits<size_t>::max(), path);
  ::close(fd);
  return out;
}

base::Result<std::string> readLocalScriptNoFollow(const std::string& path) {
  auto fd = base::openRegularNoFollow(path);
  if (!fd) return base::fail(fd.error());
  return readAllAndClose(*fd, path);
}

base::Status createFileExclusiveAt(int dirfd, const std::string& name, std::string_view data, mode_t mode) {
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    base::Error e = base::errnoError("create " + name, errno);
    if (errno == EEXIST) e.withKind("exists");
    return base::fail(std::move(e));
  }
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so done advances by the count returned and the loop
    // sends the rest.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface only at close, so it counts as a failure unless an earlier
  // one is already held.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return base::fail(base::errnoError("write " + name, err));
  }
  return {};
}

}  // namespace kavrino::sourcecontrol
