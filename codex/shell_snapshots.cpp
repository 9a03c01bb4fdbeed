/*
 * Works out the Codex home from a child's environment and deletes selected shell snapshots inside
 * it. Selection reads names alone: the part before the first dot must be a given thread id and the
 * rest must hold a creation time in the window. Files are examined only after the listing is done,
 * just before they are unlinked.
 */
#include "codex/shell_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/path.h"
#include "base/strings.h"

namespace kavrino::codex {

namespace {

// The check for '=' right after the name keeps CODEX_HOME from matching "CODEX_HOMEX=/c". The
// result points into env and must not outlive it.
std::string_view snapshotEnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    std::string_view e = entry;
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  }
  return {};
}

// The creation time a snapshot's name carries after its thread id: "<ns>.sh" for a
// finished one, "tmp-<ns>" for one being written.
std::optional<int64_t> snapshotCreatedNs(std::string_view rest) {
  if (rest.starts_with("tmp-")) {
    rest.remove_prefix(4);
  } else if (rest.ends_with(".sh")) {
    rest.remove_suffix(3);
  } else {
    return std::nullopt;
  }
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ns);
  // from_chars stops at the first character it cannot use, so "15e8" yields 15 with text left over
  // and is refused; a number too large for int64_t sets ec.
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return ns;
}

}  // namespace

std::string codexHomeOfEnvironment(const std::vector<std::string>& env) {
  std::string home(base::trimSpace(snapshotEnvValue(env, "CODEX_HOME")));
  // A relative CODEX_HOME gives empty and does not fall back to HOME; only a blank or absent one
  // does.
  if (!home.empty()) return home.starts_with('/') ? base::cleanPath(home) : std::string();
  std::string user(base::trimSpace(snapshotEnvValue(env, "HOME")));
  if (user.empty() || !user.starts_with('/')) return "";
  return base::joinPath(user, ".codex");
}

size_t removeCodexShellSnapshots(const std::string& codexHome, const std::set<std::string>& threadIDs,
                                 std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  if (codexHome.empty() || threadIDs.empty()) return 0;
  const std::string folder = base::joinPath(codexHome, "shell_snapshots");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the stream owns fd and closedir closes it; on failure fd must be closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  const int64_t fromNs = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  const int64_t toNs = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count();
  // Names are gathered first so that the folder does not change while readdir is walking it.
  std::vector<std::string> doomed;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // "thread-a.1500000000.sh" splits into "thread-a" and "1500000000.sh". A dot in first place
    // also rules out "." and "..".
    size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    if (threadIDs.find(std::string(name.substr(0, dot))) == threadIDs.end()) continue;
    auto created = snapshotCreatedNs(name.substr(dot + 1));
    if (!created || *created < fromNs || *created > toNs) continue;
    doomed.emplace_back(name);
  }
  size_t removed = 0;
  for (const std::string& name : doomed) {
    struct stat st {};
    // Looking up names relative to the open folder keeps both calls on the folder that was listed,
    // and not following links means a link is judged as a link.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace kavrino::codex
