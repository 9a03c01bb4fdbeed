// Test support: folder trees nested deeper than any path may spell out. Each level is made
// through the descriptor of the one above it (a path of thousands of levels is past
// PATH_MAX), and only two descriptors are open at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kavrino::base {

// Makes `levels` nested folders named "d" below dir and writes a file named leafFile
// (when not empty) into every one of them, holding its level number. False on failure.
inline bool makeDeepTreeForTesting(const std::string& dir, int levels, const std::string& leafFile = "") {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int level = 1; level <= levels; ++level) {
    if (::mkdirat(fd, "d", 0700) != 0) break;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0) return false;
    if (!leafFile.empty()) {
      int file = ::openat(fd, leafFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (file < 0) break;
      std::string text = std::to_string(level);
      bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(file);
      if (!written) break;
    }
    if (level == levels) {
      ::close(fd);
      return true;
    }
  }
  ::close(fd);
  return false;
}

// The path of a folder `levels` deep in a tree made by makeDeepTreeForTesting (for the shallow
// levels that a path can still name).
inline std::string deepTreePathForTesting(const std::string& dir, int levels) {
  std::string out = dir;
  for (int i = 0; i < levels; ++i) out += "/d";
  return out;
}

}  // namespace kavrino::base
