#include "claude/cli_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/dir_root.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/process_inspect.h"

namespace kavrino::claude {
namespace {

std::optional<int> leadingPID(std::string_view s) {
  int pid = 0;
  size_t digits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (++digits > 9) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (digits == 0 || pid <= 0) return std::nullopt;
  return pid;
}

// "<pid>.sock"
std::optional<int> socketPID(std::string_view name) {
  if (!name.ends_with(".sock")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 5);
  auto pid = leadingPID(stem);
  if (!pid || std::to_string(*pid) != stem) return std::nullopt;
  return pid;
}

// "fswatch-probe-<pid>" alone or followed by "-…". The CLI's own names are random hex
// ("fswatch-probe-67fa4c269afd"), whose leading digits are no pid.
std::optional<int> probePID(std::string_view name) {
  constexpr std::string_view kPrefix = "fswatch-probe-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  auto pid = leadingPID(rest);
  if (!pid) return std::nullopt;
  size_t digits = std::to_string(*pid).size();
  if (rest.size() != digits && rest[digits] != '-') return std::nullopt;
  return pid;
}

// Removes the entries of folder (below root) whose name maps to a pid that is gone. With
// staleAfter, an entry of the family whose name carries no pid goes once it is that old.
int sweepFolder(const base::DirRoot& root, const std::string& folder, std::optional<int> (*pidOf)(std::string_view),
                const std::function<bool(int)>& alive, std::string_view family = {},
                std::chrono::seconds staleAfter = {}) {
  auto dir = base::rootOpenDir(root, folder);
  if (!dir) return 0;
  struct stat own {};
  // Only a folder of this user: the CLI of another account is none of ours.
  if (::fstat(dir->fd(), &own) != 0 || own.st_uid != ::geteuid()) return 0;
  int removed = 0;
  auto now = std::chrono::system_clock::now();
  auto names = base::rootListNames(*dir);
  if (!names) return 0;
  for (const auto& name : *names) {
    auto pid = pidOf(name);
    if (pid && alive(*pid)) continue;
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!pid) {
      if (family.empty() || !std::string_view(name).starts_with(family) || staleAfter.count() <= 0) continue;
      auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (now - modified < staleAfter) continue;
    }
    bool gone = S_ISDIR(st.st_mode) ? static_cast<bool>(base::rootRemoveAll(*dir, name))
                                    : ::unlinkat(dir->fd(), name.c_str(), 0) == 0;
    if (gone) ++removed;
  }
  return removed;
}

}  // namespace

bool cliProcessAlive(int pid) { return platform::processAlive(pid); }

int sweepClaudeCLILeftovers(const std::string& tempDir, const std::function<bool(int pid)>& alive) {
  auto root = base::openRealDirRoot(tempDir, tempDir);
  if (!root) return 0;
  int removed = sweepFolder(*root, "cc-socks", socketPID, alive);
  removed += sweepFolder(*root, "claude-" + std::to_string(::geteuid()), probePID, alive, "fswatch-probe-",
                         kStaleProbeAge);
  return removed;
}

void startClaudeCLILeftoverSweeper() {
  static std::once_flag started;
  std::call_once(started, [] {
    base::startDetachedOrLog("[CLAUDE]", "the leftover file sweeper", [] {
      for (;;) {
        if (int n = sweepClaudeCLILeftovers(base::tempDir(), cliProcessAlive); n > 0)
          KLOG("[CLAUDE] Removed {} leftover file(s) of ended Claude Code processes", n);
        std::this_thread::sleep_for(kCLILeftoverSweepEvery);
      }
    });
  });
}

}  // namespace kavrino::claude
