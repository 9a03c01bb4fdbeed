/*
 * Asks /proc for the path behind a descriptor.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/open_file_path.h"

namespace kavrino::platform {

base::Result<std::string> openFilePath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return base::fail(base::errnoError("readlink " + link, errno));
  // readlink cuts a long path silently, so a completely filled buffer is refused as possibly
  // incomplete.
  if (static_cast<size_t>(n) >= sizeof buf) return base::fail("readlink " + link + ": path too long");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kavrino::platform
