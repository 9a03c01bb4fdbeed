/*
 * Stores tags as extended attributes, by path or by descriptor. The path forms follow symbolic
 * links, so the tag belongs to the target file.
 */
#include "platform/file_tag.h"

#include <sys/xattr.h>

namespace kavrino::platform {
namespace {

// Linux wants the namespace in the name: "x" becomes "user.x".
std::string attributeName(std::string_view name) { return "user." + std::string(name); }

}  // namespace

std::optional<std::string> readFileTag(const std::string& path, std::string_view name) {
  const std::string attr = attributeName(name);
  // A value over 256 bytes makes the call fail with ERANGE and so reads as no tag.
  std::string value(256, '\0');
  ssize_t n = ::getxattr(path.c_str(), attr.c_str(), value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

std::optional<std::string> readFileTag(int fd, std::string_view name) {
  const std::string attr = attributeName(name);
  std::string value(256, '\0');
  ssize_t n = ::fgetxattr(fd, attr.c_str(), value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

bool writeFileTag(int fd, std::string_view name, std::string_view value) {
  // Flags of 0 create the attribute or replace an existing one.
  return ::fsetxattr(fd, attributeName(name).c_str(), value.data(), value.size(), 0) == 0;
}

bool writeFileTag(const std::string& path, std::string_view name, std::string_view value) {
  return ::setxattr(path.c_str(), attributeName(name).c_str(), value.data(), value.size(), 0) == 0;
}

}  // namespace kavrino::platform
