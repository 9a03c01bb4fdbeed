// Small text and path helpers of the vault server that base/ does not have.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::vaultmcp {

// Unicode lower case of UTF-8 text (note names and tags are matched without regard to
// case in any script); bytes that are not valid UTF-8 are kept as they are.
std::string lowerText(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// The lexical relative path from base to target, both absolute and cleaned: "." when
// equal, with ".." elements when target lies outside base.
std::string relPath(std::string_view base, std::string_view target);

}  // namespace kavrino::vaultmcp
