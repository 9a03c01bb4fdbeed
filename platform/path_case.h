// Whether two cleaned paths name the same file by their letters: the file system of the
// user's folders ignores letter case on macOS and respects it on Linux.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::platform {

bool samePathName(std::string_view a, std::string_view b);
// The form under which samePathName's equal names meet in a map: the name itself where
// letter case counts, its lower-case form where it does not.
std::string pathNameKey(std::string_view cleaned);

}  // namespace kavrino::platform
