// The running executable's path as the system reports it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::platform {

base::Result<std::string> executablePath();

// The running executable as the system reported it when first asked (this process's
// start-up asks early): /proc/self/exe without the kernel's " (deleted)" mark, which it
// adds once the file has been replaced; else the absolute form of the program name.
base::Result<std::string> currentExecutablePath();

// The MD5 (lower-case hex) of the running executable, reported to the service in health
// answers and events. Computed once on a task of its own; empty until that has finished.
std::string helperExecutableHash();

// The helper copy: the running executable copied beside itself under this name, which
// outside agent hosts start.
inline constexpr std::string_view kHelperExecutableName = "kavrino-ruroz-helper";
// The helper copy's path beside the executable.
std::string helperCopyPath(const std::string& executable);

}  // namespace kavrino::platform
