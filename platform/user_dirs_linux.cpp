#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "platform/user_dirs.h"

namespace kavrino::platform {

std::string homeDir() {
  // The agent CLIs keep their files under $HOME, so a HOME that differs from the account's
  // entry (containers, sandboxed apps, sudo -E) must win or we look in the wrong place.
  std::string home = base::env::trimmed("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  return "";
}

std::string userConfigDir() {
  std::string xdg = base::env::get("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = base::env::get("HOME");
  if (home.empty()) return "";
  return base::joinPath(home, ".config");
}

std::string documentsDir() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return base::joinPath(home, "Documents");
}

std::string osName() { return "linux"; }

std::string archName() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace kavrino::platform
