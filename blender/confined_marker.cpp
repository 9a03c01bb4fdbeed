/*
 * Keeps a small JSON file listing the sandboxed Blender processes by pid and start time, and
 * clears out old stage folders. Marking rereads the file, drops entries whose process is gone,
 * adds the new one and replaces the file; clearing deletes it once no listed process runs. The
 * mutex covers each read and change as one step within this process. When the file cannot be
 * understood, clearing leaves it in place.
 */
#include "blender/confined_marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "platform/process_inspect.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr auto kStaleStageAge = 30min;
// Not recursive: a function that already holds it must call readMarkerUnlocked, as
// readBlenderConfinedMarker would lock again.
std::mutex gMarkerMu;

ConfinedMarker readMarkerUnlocked() {
  ConfinedMarker m;
  const std::string path = blenderConfinedMarkerPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // No file is a valid answer meaning no entries. Any other lstat failure leaves the state
    // unknown and is not reported as ok.
    m.ok = errno == ENOENT;
    return m;
  }
  // lstat does not follow links, so a symlink at this path fails the test even when it points to a
  // regular file.
  if (!S_ISREG(st.st_mode)) return m;
  if ((st.st_mode & 07777) != 0600) (void)::chmod(path.c_str(), 0600);
  auto text = base::readRegularFile(path, 1 << 20);
  if (!text) return m;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return m;
  const auto& pids = (*doc)["pids"];
  const auto& starts = (*doc)["starts"];
  // Null stands for an empty list, which is how markBlenderConfined writes one.
  if (!pids.is_null() && !pids.is_array()) return m;
  if (pids.is_array()) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (!pids[i].is_number_integer()) return m;
      m.pids.push_back(pids[i].get<int64_t>());
      uint64_t start = 0;
      // A missing or mistyped start becomes 0, meaning unknown, so pids and starts stay the same
      // length and can be indexed together.
      if (starts.is_array() && i < starts.size() && starts[i].is_number_unsigned()) start = starts[i].get<uint64_t>();
      m.starts.push_back(start);
    }
  }
  if (doc->contains("at") && (*doc)["at"].is_string()) m.at = (*doc)["at"].get<std::string>();
  m.ok = true;
  return m;
}

// Runs as Blender and, when a start time was recorded, is still that process.
bool stillRuns(int64_t pid, uint64_t start) {
  if (!blenderProcessRunning(pid)) return false;
  // With no recorded start, a running Blender under this pid is enough.
  if (start == 0) return true;
  auto now = platform::processStartTime(static_cast<int>(pid));
  // Pids are reused, so a different start time means another process now has the number.
  return now && *now == start;
}

}  // namespace

ConfinedMarker readBlenderConfinedMarker() {
  std::lock_guard lock(gMarkerMu);
  return readMarkerUnlocked();
}

base::Status markBlenderConfined(int64_t pid) {
  std::lock_guard lock(gMarkerMu);
  auto old = readMarkerUnlocked();
  base::Json pids = base::Json::array(), starts = base::Json::array();
  for (size_t i = 0; i < old.pids.size(); ++i) {
    // An old entry for the same pid is dropped so that the new start time replaces it. If 100 has
    // exited and 200 still runs, marking 300 leaves 200 and 300.
    if (old.pids[i] == pid || !stillRuns(old.pids[i], old.starts[i])) continue;
    pids.push_back(old.pids[i]);
    starts.push_back(old.starts[i]);
  }
  // A pid of 0 or less adds no entry, but the file is still rewritten with the survivors.
  if (pid > 0) {
    pids.push_back(pid);
    auto start = platform::processStartTime(static_cast<int>(pid));
    starts.push_back(start ? static_cast<uint64_t>(*start) : 0);
  }
  base::Json doc = base::Json::object();
  doc["pids"] = pids.empty() ? base::Json() : pids;
  doc["starts"] = starts.empty() ? base::Json() : starts;
  doc["at"] = base::rfc3339UTC(base::clock().wallNow());
  auto fail = [](const base::Error& e) {
    return base::fail(fmt::format("could not record that a sandboxed Blender runs ({})", e.text()));
  };
  if (auto s = base::makeDirs(blenderDataDir(), 0700); !s) return fail(s.error());
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  if (auto s = base::atomicWriteFile(blenderConfinedMarkerPath(), base::dumpJson(doc), opts); !s) {
    return fail(s.error());
  }
  return {};
}

void clearBlenderConfined() {
  std::lock_guard lock(gMarkerMu);
  auto m = readMarkerUnlocked();
  // Unreadable must not count as empty here, or the marker could vanish while a sandboxed Blender
  // still runs.
  if (!m.ok) {
    KLOG("[BLENDER][SANDBOX] the sandboxed-Blender marker is unreadable; keeping link-safe file handling on");
    return;
  }
  for (size_t i = 0; i < m.pids.size(); ++i)
    if (stillRuns(m.pids[i], m.starts[i])) return;
  ::unlink(blenderConfinedMarkerPath().c_str());
}

bool blenderConfinedMarkerHolds(int64_t pid, uint64_t start) {
  auto m = readBlenderConfinedMarker();
  // Both values must match, and an unknown start of 0 never does, since a bare pid may belong to a
  // later process. Whether the process still runs is not tested.
  for (size_t i = 0; i < m.pids.size(); ++i)
    if (m.pids[i] == pid && m.starts[i] == start && start != 0) return true;
  return false;
}

void cleanStaleBlenderStages() {
  const std::string data = blenderDataDir();
  DIR* dir = ::opendir(data.c_str());
  if (!dir) return;
  const auto now = base::clock().wallNow();
  // Paths are gathered first and deleted after closedir, so the folder does not change under
  // readdir.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!base::startsWith(name, "stage-")) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // The age limit spares recent stage folders, which may still be in use.
    if (now - modified > kStaleStageAge) stale.push_back(base::joinPath(data, name));
  }
  ::closedir(dir);
  for (const auto& path : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // does not follow links inside
  }
}

}  // namespace kavrino::blender
