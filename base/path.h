// Path helpers with the exact meaning of Go's path/filepath on Unix, which the stored
// records and the peers' texts rely on (std::filesystem's lexically_normal differs on
// trailing separators and leading "..").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::base {

// Shortest lexically equal path: repeated separators, "." and "x/.." removed; "/.." at the
// root becomes "/"; no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view p);
// Join with "/" and clean; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
// Absolute form against the working folder, cleaned.
Result<std::string> absPath(std::string_view p);
// Resolves every symbolic link; fails when the path does not exist.
Result<std::string> evalSymlinks(std::string_view p);
std::string dirName(std::string_view p);
std::string baseName(std::string_view p);
// The extension with its dot, after the last separator; empty when none.
std::string extName(std::string_view p);

}  // namespace kavrino::base
