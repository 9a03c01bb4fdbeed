// The running executable's path as the system reports it.
#pragma once

#include "base/error.h"

namespace kavrino::platform {

base::Result<std::string> executablePath();

}  // namespace kavrino::platform
