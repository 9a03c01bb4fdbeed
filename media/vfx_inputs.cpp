#include "media/vfx_inputs.h"

#include <fmt/format.h>

#include <cerrno>

namespace kavrino::media {

base::Result<uint64_t> vfxHardLinks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::Error("can't read its link count"));
  return static_cast<uint64_t>(st.st_nlink);
}

base::Result<struct stat> vfxCheckOpened(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::errnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("it is not a regular file"));
  if (st.st_nlink >= 2) {
    return base::fail(base::Error(fmt::format("it has {} hard links; save a plain copy", st.st_nlink)));
  }
  return st;
}

}  // namespace kavrino::media
