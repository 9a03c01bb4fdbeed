#include "server/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/fs.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/path.h"

namespace kavrino::server {

base::Result<int> openDebugLogFile() {
  std::string dir = base::env::trimmed("KAVRINO_USERDATA");
  std::string path = "kavrino-debug.log";
  if (!dir.empty()) {
    if (auto s = base::makeDirs(dir, 0755); !s) {
      return base::fail(base::wrap(s.error(), "create user data dir " + base::goQuote(dir)));
    }
    path = base::joinPath(dir, "kavrino-debug.log");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (st.st_size > static_cast<off_t>(kDebugLogRotateAbove)) {
      std::string old = path + ".old";
      if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
        return base::fail(base::wrap(base::errnoError("remove " + old, errno), "remove old debug log " + base::goQuote(old)));
      }
      if (::rename(path.c_str(), old.c_str()) != 0) {
        return base::fail(base::wrap(base::errnoError("rename " + path, errno), "rotate debug log " + base::goQuote(path)));
      }
    }
  } else if (errno != ENOENT) {
    return base::fail(base::wrap(base::errnoError("stat " + path, errno), "stat debug log " + base::goQuote(path)));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  return fd;
}

void rotateDebugLogWhileRunning() {
  base::log::setFileRotation(kDebugLogRotateAbove, [] {
    auto fd = openDebugLogFile();
    return fd ? *fd : -1;
  });
}

}  // namespace kavrino::server
