// Lists of folders that may name one folder twice (an environment variable and a default
// pointing at the same place).
#pragma once

#include <string>
#include <vector>

namespace kavrino::runtimes {

// The non-empty entries in order, each kept unless an earlier one is the same folder:
// same device and inode when both exist, else the same cleaned path. Letter case counts:
// on this system ".CODEX" and ".codex" are two folders, and skipping one would leave
// whatever it holds behind.
std::vector<std::string> distinctFolders(const std::vector<std::string>& dirs);

}  // namespace kavrino::runtimes
