// Whether two paths name the same place by their text: cleaned, then compared as the file
// system compares names (exactly on Linux; folded case on macOS, whose default volumes
// ignore case).
#pragma once

#include <string_view>

namespace kavrino::platform {

bool samePath(std::string_view a, std::string_view b);

}  // namespace kavrino::platform
