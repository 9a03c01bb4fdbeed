// The path by which the system knows an open file now (Linux: /proc/self/fd/N; macOS:
// F_GETPATH), so a check can be made on what was opened rather than on the name asked for.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::platform {

base::Result<std::string> openFilePath(int fd);

}  // namespace kavrino::platform
