#include "storage/transcripts.h"

#include <algorithm>

#include "base/env.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::storage {

namespace {

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& v : in) {
    std::string t = base::trimSpaceCopy(v);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<std::string> getCodexHomes() {
  std::vector<std::string> homes;
  homes.push_back(base::env::trimmed("CODEX_HOME"));
  const std::string home = platform::homeDir();
  homes.push_back(home.empty() ? std::string(".codex") : base::joinPath(home, ".codex"));
  if (std::string profile = base::env::trimmed("USERPROFILE"); !profile.empty()) {
    homes.push_back(base::joinPath(profile, ".codex"));
  }
  std::string user = base::env::trimmed("USER");
  if (user.empty() && !home.empty()) user = base::baseName(base::cleanPath(home));
  if (!user.empty()) homes.push_back(base::joinPath(base::joinPath("/mnt/c/Users", user), ".codex"));
  return uniqueNonEmptyStrings(homes);
}

std::vector<std::string> getSessionsRoots() {
  std::vector<std::string> roots;
  for (const auto& home : getCodexHomes()) roots.push_back(base::cleanPath(base::joinPath(home, "sessions")));
  return uniqueNonEmptyStrings(roots);
}

}  // namespace kavrino::storage
