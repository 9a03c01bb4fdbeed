/*
 * Drops repeated folders from a list by comparing each entry with those kept so far.
 */
#include "runtimes/distinct_folders.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/path.h"

namespace kavrino::runtimes {

std::vector<std::string> distinctFolders(const std::vector<std::string>& dirs) {
  struct Seen {
    std::string cleaned;
    std::optional<std::pair<dev_t, ino_t>> identity;
  };
  std::vector<std::string> out;
  std::vector<Seen> seen;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    Seen candidate{base::cleanPath(dir), std::nullopt};
    struct stat st {};
    // When stat fails the entry has no identity and is compared by cleaned path alone. stat
    // follows links, so a symbolic link and its target count as one folder.
    if (::stat(dir.c_str(), &st) == 0) candidate.identity = std::pair{st.st_dev, st.st_ino};
    bool duplicate = false;
    for (const auto& s : seen) {
      if (s.cleaned == candidate.cleaned || (s.identity && candidate.identity && *s.identity == *candidate.identity)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    seen.push_back(std::move(candidate));
    out.push_back(dir);
  }
  return out;
}

}  // namespace kavrino::runtimes
