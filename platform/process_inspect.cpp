// The parts of process inspection that are the same on every system: the sentinels,
// graceful termination composed of the verified signal and wait, the executable
// comparison and the replaceable operations.
#include "platform/process_inspect.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "base/path.h"
#include "base/strings.h"

namespace kavrino::platform {

// A function-local static is built on first use, so the sentinel is ready even for code that runs
// during static initialisation.
const base::Error& errProcessGone() {
  static const base::Error e("process no longer exists", "process_gone");
  return e;
}

const base::Error& errPIDReused() {
  static const base::Error e("pid now belongs to a different process (start time changed); not signalling it",
                             "pid_reused");
  return e;
}

base::Status terminateProcessGracefully(int pid, processStartMicros expected, std::chrono::milliseconds grace) {
  // A process that is already gone counts as success. Other errors, a reused pid among them, end
  // the call before any SIGKILL.
  if (auto s = signalIfSame(pid, expected, SIGTERM); !s) {
    if (s.error().is(errProcessGone())) return {};
    return s;
  }
  if (waitSameProcessExit(pid, expected, grace)) return {};
  // The pid may have been freed and reused during the grace period, so the start time is checked
  // again with this second signal.
  if (auto s = signalIfSame(pid, expected, SIGKILL); !s) {
    if (s.error().is(errProcessGone())) return {};
    return s;
  }
  // SIGKILL takes effect asynchronously, so the exit is awaited too. This comes on top of grace:
  // with 5 s of grace the two waits can last about 7 s.
  if (!waitSameProcessExit(pid, expected, std::chrono::seconds(2))) {
    return base::fail(fmt::format("pid {} still alive after SIGKILL", pid));
  }
  return {};
}

namespace {

std::string normalizeExecutablePath(std::string_view raw) {
  std::string p = base::trimSpaceCopy(raw);
  if (p.empty()) return p;
  // Each step that fails keeps the form reached so far, so a path whose links can't be resolved is
  // still compared by its text.
  if (auto abs = base::absPath(p)) p = *abs;
  if (auto real = base::evalSymlinks(p)) p = *real;
  return base::cleanPath(p);
}

}  // namespace

bool sameExecutablePath(std::string_view a, std::string_view b) {
  std::string na = normalizeExecutablePath(a);
  std::string nb = normalizeExecutablePath(b);
  // An unknown path matches nothing, not even another empty one.
  if (na.empty() || nb.empty()) return false;
  if (na == nb) return true;
  // Letter case alone does not make two paths one file here: only the file system can
  // say so, by giving both the same inode.
  struct stat sa {};
  struct stat sb {};
  if (::stat(na.c_str(), &sa) != 0 || ::stat(nb.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must agree. Two hard links to one
  // file therefore count as the same.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Empty entries in the middle are kept, but a closing NUL adds none: "a", NUL, NUL, "b", NUL gives
// "a", "" and "b". Empty input gives an empty list.
std::vector<std::string> splitNulSeparated(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    size_t nul = data.find('\0');
    if (nul == std::string_view::npos) {
      out.emplace_back(data);
      break;
    }
    out.emplace_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  return out;
}

base::Result<std::vector<std::string>> realProcessOps::commandLine(int pid) const { return processCommandLine(pid); }
base::Result<std::string> realProcessOps::executablePath(int pid) const { return processExecutablePath(pid); }
base::Result<std::vector<int>> realProcessOps::listeningPIDs(const std::string& port) const {
  return listeningPIDsOnPort(port);
}
base::Result<std::vector<int>> realProcessOps::pidsWithExecutable(const std::string& path) const {
  return processesWithExecutable(path);
}
base::Result<processStartMicros> realProcessOps::startTime(int pid) const { return processStartTime(pid); }
base::Status realProcessOps::terminate(int pid, processStartMicros expected, std::chrono::milliseconds grace) const {
  return terminateProcessGracefully(pid, expected, grace);
}
base::Result<std::vector<std::string>> realProcessOps::environment(int pid) const { return processEnvironment(pid); }

namespace {
const realProcessOps kRealOps;
std::atomic<const processOps*> gOps{nullptr};
}  // namespace

// The acquire load pairs with the release store in the setter, so a thread that sees the new
// pointer also sees the object behind it fully built.
const processOps& currentProcessOps() {
  const processOps* ops = gOps.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : kRealOps;
}

void setProcessOpsForTesting(const processOps* ops) { gOps.store(ops, std::memory_order_release); }

}  // namespace kavrino::platform
