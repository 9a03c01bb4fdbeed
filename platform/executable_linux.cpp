#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/executable.h"

namespace kavrino::platform {

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::fail(base::errnoError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kavrino::platform
