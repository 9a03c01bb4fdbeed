// Renaming a file without replacing one that is already at the destination.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::platform {

// Renames from to to in one step, failing with kind "exists" when to is taken (a link
// included), so two writers never replace each other's file.
base::Status renameNoReplace(const std::string& from, const std::string& to);

}  // namespace kavrino::platform
