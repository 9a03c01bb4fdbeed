// Small named values stored with a file (extended attributes in the user namespace): they
// follow the file through a rename and vanish with it. File systems without them make
// every call fail, so callers treat a tag as a hint that saves work, never as the truth.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrino::platform {

// The tag's value, or nullopt when the file has none or tags are not supported.
std::optional<std::string> readFileTag(const std::string& path, std::string_view name);
std::optional<std::string> readFileTag(int fd, std::string_view name);
// Sets the tag on an open file; false when tags are not supported or it is not ours.
bool writeFileTag(int fd, std::string_view name, std::string_view value);
bool writeFileTag(const std::string& path, std::string_view name, std::string_view value);

}  // namespace kavrino::platform
