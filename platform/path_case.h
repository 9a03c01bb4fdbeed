// Whether two cleaned paths name the same file by their letters: the file system of the
// user's folders ignores letter case on macOS and respects it on Linux.
#pragma once

#include <string_view>

namespace kavrino::platform {

bool samePathName(std::string_view a, std::string_view b);

}  // namespace kavrino::platform
