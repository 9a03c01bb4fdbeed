/*
 * Compares names byte for byte, so each name is its own key.
 */
#include "platform/path_case.h"

namespace kavrino::platform {

bool samePathName(std::string_view a, std::string_view b) { return a == b; }

std::string pathNameKey(std::string_view cleaned) { return std::string(cleaned); }

}  // namespace kavrino::platform
