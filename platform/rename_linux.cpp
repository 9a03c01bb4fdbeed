/*
 * Moves a file in one kernel call that also checks the destination.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/rename.h"

namespace kavrino::platform {

base::Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved first, since building the message may change errno.
  int err = errno;
  base::Error e = base::errnoError("rename " + from + " to " + to, err);
  if (err == EEXIST) e.withKind("exists");
  return base::fail(std::move(e));
}

}  // namespace kavrino::platform
