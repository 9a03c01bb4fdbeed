#include "runtimes/codex_account.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/env.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::runtimes {

std::vector<std::string> codexHomeCandidates() {
  struct Seen {
    std::string cleaned;
    std::optional<std::pair<dev_t, ino_t>> identity;
  };
  std::vector<std::string> out;
  std::vector<Seen> seen;
  auto add = [&](std::string dir) {
    if (dir.empty()) return;
    Seen candidate{base::cleanPath(dir), std::nullopt};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) candidate.identity = std::pair{st.st_dev, st.st_ino};
    for (const auto& s : seen) {
      if (s.cleaned == candidate.cleaned) return;
      if (s.identity && candidate.identity && *s.identity == *candidate.identity) return;
    }
    seen.push_back(std::move(candidate));
    out.push_back(std::move(dir));
  };
  add(base::env::trimmed("CODEX_HOME"));
  if (std::string home = platform::homeDir(); !home.empty()) add(base::joinPath(home, ".codex"));
  if (std::string profile = base::env::trimmed("USERPROFILE"); !profile.empty())
    add(base::joinPath(profile, ".codex"));
  return out;
}

}  // namespace kavrino::runtimes
