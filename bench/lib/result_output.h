// For benches that run session code, which logs chatty progress lines to standard output:
// those go to /dev/null from here on, and the returned stream is the real standard output
// for the result lines (standard output itself when the switch fails).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

inline FILE* resultOutput() {
  int fd = ::dup(STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (f == nullptr || devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return stdout;
  ::close(devnull);
  return f;
}

}  // namespace bench
