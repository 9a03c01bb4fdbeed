/*
 * Opens the debug log for appending and keeps its size and access rights in bounds. An oversized
 * file is first moved to a ".old" name, then the descriptor is opened and its mode set. The
 * rotation callback given to the logger runs the same open routine, so a start and a running
 * server rotate alike.
 */
#include "server/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "internal/localapi/localapi.h"

namespace kavrino::server {

void tightenUserDataDir() {
  std::string dir = localapi::ResolveUserDataDir();
  if (dir.empty()) return;
  struct stat st {};
  // A folder owned by another account is left as it is, and so is a path that is missing or is not
  // a folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(dir.c_str(), 0700) != 0) {
    KLOG("Warning: could not make the user data folder {} private: {}", base::goQuote(dir), std::strerror(errno));
  }
}

base::Result<int> openDebugLogFile() {
  std::string dir = base::env::trimmed("KAVRINO_USERDATA");
  std::string path = "kavrino-debug.log";
  if (!dir.empty()) {
    if (auto s = base::makeDirs(dir, 0700); !s) {
      return base::fail(base::wrap(s.error(), "create user data dir " + base::goQuote(dir)));
    }
    path = base::joinPath(dir, "kavrino-debug.log");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The limit itself still fits: 5242880 bytes stay in place, 5242881 are rotated.
    if (st.st_size > static_cast<off_t>(kDebugLogRotateAbove)) {
      std::string old = path + ".old";
      // One old copy is kept. ENOENT is the normal case at the first rotation.
      if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
        return base::fail(base::wrap(base::errnoError("remove " + old, errno), "remove old debug log " + base::goQuote(old)));
      }
      if (::rename(path.c_str(), old.c_str()) != 0) {
        return base::fail(base::wrap(base::errnoError("rename " + path, errno), "rotate debug log " + base::goQuote(path)));
      }
      ::chmod(old.c_str(), kDebugLogMode);
    }
  } else if (errno != ENOENT) {
    return base::fail(base::wrap(base::errnoError("stat " + path, errno), "stat debug log " + base::goQuote(path)));
  }
  // After a rotation the path is free, so O_CREAT starts an empty file here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kDebugLogMode);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  // The log holds the start of every prompt: a file that an older build left readable by
  // every account is narrowed too.
  ::fchmod(fd, kDebugLogMode);
  return fd;
}

void rotateDebugLogWhileRunning() {
  base::log::setFileRotation(kDebugLogRotateAbove, [] {
    // The callback can return just a descriptor, so failure becomes -1.
    auto fd = openDebugLogFile();
    return fd ? *fd : -1;
  });
}

}  // namespace kavrino::server
