/*
 * Decides whether a failed Blender call was really a crash and, once one is found, refuses further
 * screenshots. A caller takes a pid from blenderPIDBefore and hands it with the call's error to
 * blenderCrashedDuring; a confirmed exit stores the time in gCrashedAt, from which
 * blenderScreenshotRefusal builds its text. That time lives in memory only, under gCrashMu, so a
 * new process starts without it.
 */
#include "blender/crash_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "mcp/proxy.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

std::mutex gCrashMu;
std::optional<std::chrono::system_clock::time_point> gCrashedAt;  // guarded by gCrashMu

}  // namespace

int64_t blenderPIDBefore(const BlenderHealth& health) {
  if (health.pid > 0) return health.pid;
  auto read = readBlenderState();
  return read.client ? read.state.pid : 0;
}

bool blenderCrashedDuring(mcp::MCPProxy& proxy, const std::string& what, int64_t pid, const base::Error* error) {
  if (pid <= 0 || error == nullptr) return false;
  if (isBlenderTimeout(error, std::nullopt)) return false;
  // The process must really be gone: when Blender lives on, the error is an ordinary one, and
  // finding that out costs the full wait.
  if (!waitBlenderProcessExit(pid, 3s)) return false;
  proxy.logf("tools/call blender_crashed_during={} pid={} err={} blender_log_tail={}", what, pid,
             base::goQuote(error->text()), base::goQuote(blenderLogTail(4096)));
  markBlenderScreenshotCrashed();
  return true;
}

void markBlenderScreenshotCrashed() {
  std::lock_guard lock(gCrashMu);
  if (!gCrashedAt) gCrashedAt = base::clock().wallNow();
}

std::string blenderScreenshotRefusal() {
  std::optional<std::chrono::system_clock::time_point> at;
  {
    std::lock_guard lock(gCrashMu);
    at = gCrashedAt;
  }
  if (!at) return "";
  std::time_t t = std::chrono::system_clock::to_time_t(*at);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format(
      "Error: Blender screenshots are off for this session: one crashed Blender on this computer at {:02}:{:02}:{:02} "
      "while rendering the check view, and everything since the last save was lost. Don't retry Blender screenshots in "
      "this chat. Reopen the saved .blend (bpy.ops.wm.open_mainfile), or rebuild the model and save it "
      "(bpy.ops.wm.save_as_mainfile), verify it with kavrino.check_model(), import it with kavrino_blender_import "
      "without a Blender screenshot, then check it in Studio with kavrino_studio_screenshot.",
      local.tm_hour, local.tm_min, local.tm_sec);
}

std::string blenderLogTail(size_t n) {
  // O_NONBLOCK keeps the open from hanging should a FIFO sit at the log path; the S_ISREG test
  // below then turns it away.
  int fd = ::open(blenderLogPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A 10000-byte log with n 4096 is read from offset 5904, a shorter one from 0. The buffer is
    // then cut to what pread returned, so a short or failed read leaves no zero bytes behind.
    off_t start = st.st_size > static_cast<off_t>(n) ? st.st_size - static_cast<off_t>(n) : 0;
    out.resize(n);
    ssize_t got = ::pread(fd, out.data(), n, start);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  return base::trimSpaceCopy(out);
}

void resetBlenderCrashForTesting() {
  std::lock_guard lock(gCrashMu);
  gCrashedAt.reset();
}

}  // namespace kavrino::blender
