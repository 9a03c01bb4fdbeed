/*
 * Finds a usable ffmpeg and ffprobe pair and, when there is none, gets one installed and waits for
 * it. ensureManagedFFmpegInstalled() tries the sources in order, then polls the lock, the
 * installed files and the progress record until one of them settles the outcome or the time is up.
 * The server process requests the install from its own manager; other processes post to the server
 * and install by themselves if that fails. The processes share no memory for this: they meet only
 * in the install root's files.
 */
#include "media/ffmpeg_manager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "blender/paths.h"
#include "agentenv/write_path.h"
#include "internal/localapi/server_post.h"
#include "media/ffmpeg_release.h"
#include "media/media_timings.h"

namespace kavrino::media {
namespace {

using namespace std::chrono_literals;

// Built on first use and kept for the life of the process, so repeated starts reach the same
// object. The null report means that nobody in this process is told of progress; others can still
// read progress.json.
blender::inlineToolInstall& inlineFFmpeg() {
  static blender::inlineToolInstall install([] { return runFFmpegInstall(nullptr); }, "[FFMPEG INSTALL]");
  return install;
}

// The separate kind lets callers tell "still running, ask again" from a real failure.
base::Error installingError(const ffmpegInstallProgress& record) {
  return base::Error(fmt::format("ffmpeg (used to read videos) is still being installed for Kavrino ({}). The install "
                                 "continues in the background: wait about 30 seconds, then call the video tool again.",
                                 record.describe()),
                     kFFmpegInstallingKind);
}

}  // namespace

std::function<base::Status()> postFFmpegInstallRequest = [] {
  return localapi::postToServerContext(nullptr, "/tools/ffmpeg/install", base::Json::object());
};

std::function<base::Status(const std::string&)> sendToolInstallMessage = [](const std::string& bytes) {
  return agentenv::safeWriteToActiveWS(bytes);
};

ffmpegInstallManager& ffmpegInstaller() {
  static ffmpegInstallManager manager;
  return manager;
}

std::string toolInstallMessage(const std::string& tool, const ffmpegInstallProgress& r) {
  return blender::installProgressMessage("tool_install", r, tool);
}

// Hands the generic task its ffmpeg parts. The sender looks up sendToolInstallMessage on each
// call, so a replacement takes effect on a manager that already exists, and its result is dropped
// so that a failed send does not disturb the install.
ffmpegInstallManager::ffmpegInstallManager()
    : toolInstallTask({[] { return currentFFmpegRelease().has_value(); }, runFFmpegInstall, ffmpegInstallLockHeld,
                       readFFmpegProgress,
                       [](const ffmpegInstallProgress& r) { (void)sendToolInstallMessage(toolInstallMessage("ffmpeg", r)); },
                       [] { return mediaTimings().poll; }, "[FFMPEG INSTALL]"}) {}

void handleFFmpegInstall(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  // The request comes before the record is read, so the answer is as recent as possible; without a
  // readable record, nothing is passed on.
  ffmpegInstaller().request();
  blender::writeInstallProgressAnswer(w, readFFmpegProgress());
}

void startInlineFFmpegInstall() { inlineFFmpeg().start(); }

// KAVRINO_FFPROBE_PATH has no effect alone, since the function returns before reading it when no
// ffmpeg path is given. Without it ffprobe is expected beside ffmpeg: /opt/x/ffmpeg gives
// /opt/x/ffprobe.
ffmpegOverride ffmpegToolsOverride() {
  ffmpegOverride o;
  std::string ffmpeg = base::env::trimmed("KAVRINO_FFMPEG_PATH");
  if (ffmpeg.empty()) return o;
  // Set before the checks, so a wrong path is reported to the user and not passed over in favour
  // of another source.
  o.set = true;
  if (!blender::blenderFileExists(ffmpeg)) {
    o.error = base::Error(fmt::format("KAVRINO_FFMPEG_PATH is set to {}, which does not exist", base::goQuote(ffmpeg)));
    return o;
  }
  std::string ffprobe = base::env::trimmed("KAVRINO_FFPROBE_PATH");
  if (ffprobe.empty()) ffprobe = base::joinPath(base::dirName(ffmpeg), "ffprobe");
  if (!blender::blenderFileExists(ffprobe)) {
    o.error = base::Error(fmt::format("ffprobe was not found at {}; set KAVRINO_FFPROBE_PATH", base::goQuote(ffprobe)));
    return o;
  }
  o.tools = {ffmpeg, ffprobe};
  return o;
}

// The two are looked up separately and may come from different folders.
std::optional<ffmpegTools> ffmpegToolsOnPath() {
  auto ffmpeg = base::lookPath("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  auto ffprobe = base::lookPath("ffprobe");
  if (!ffprobe) return std::nullopt;
  return ffmpegTools{*ffmpeg, *ffprobe};
}

bool videoToolsAvailable() {
  return ffmpegToolsOverride().set || ffmpegToolsOnPath().has_value() || currentFFmpegRelease().has_value();
}

base::Result<ffmpegTools> ensureManagedFFmpegInstalled(std::chrono::nanoseconds wait, bool inServer) {
  auto o = ffmpegToolsOverride();
  if (o.set) {
    if (o.error) return base::fail(*o.error);
    return o.tools;
  }
  // A missing release is no failure yet, because a pair on PATH can still serve; the error is
  // returned only after that lookup.
  auto release = currentFFmpegRelease();
  const ffmpegTools managed = managedFFmpegTools();
  if (release && managed.present()) {
    if (verifyFFmpegExecutables(*release, managed)) return managed;
    // While an install holds the lock the folder is its business.
    if (!ffmpegInstallLockHeld()) {
      std::error_code ec;
      std::filesystem::remove_all(ffmpegInstallDir(), ec);
      if (ec) {
        return base::fail(fmt::format(
            "ffmpeg changed on disk (antivirus?) and couldn't be removed to reinstall it: remove {}: {}",
            ffmpegInstallDir(), ec.message()));
      }
      KLOG("[FFMPEG INSTALL] installed executables changed on disk; reinstalling");
    }
  }
  if (auto onPath = ffmpegToolsOnPath()) return *onPath;
  if (!release) return base::fail(release.error());
  if (auto s = base::makeDirs(ffmpegInstallRoot(), 0700); !s) return base::fail(s.error());
  // Clears the failure of an earlier install, which the loop below would otherwise take for the
  // outcome of this one. While the lock is held the record belongs to its holder and stays.
  if (auto r = readFFmpegProgress(); r && r->state == "error" && !ffmpegInstallLockHeld()) {
    ::unlink(ffmpegProgressPath().c_str());
  }
  const auto& timings = mediaTimings();
  const auto deadline = base::clock().steadyNow() + wait;
  std::optional<std::chrono::steady_clock::time_point> lastRequest;
  for (;;) {
    // The lock before the record: a holder writes its outcome before it lets go.
    const bool held = ffmpegInstallLockHeld();
    // Files are accepted only when no install held the lock, and only with matching digests, so a
    // half-finished folder is not handed out.
    if (!held && managed.present() && verifyFFmpegExecutables(*release, managed)) return managed;
    // The outcome before asking again: a request made after a final failure would start
    // another download that nobody waits for.
    ffmpegInstallProgress record = readFFmpegProgress().value_or(ffmpegInstallProgress{});
    // An error seen while the lock is held may be left from an earlier attempt, so it is not final
    // yet.
    if (record.state == "error" && !held) {
      return base::fail(
          fmt::format("couldn't install ffmpeg: {}. Check the internet connection and try again", record.error));
    }
    auto now = base::clock().steadyNow();
    // The first pass asks at once; later passes repeat the request after requestEvery, in case the
    // process that was installing has gone. Only the first request of a call is marked fresh.
    if (!lastRequest || now - *lastRequest > timings.requestEvery) {
      const bool fresh = !lastRequest;
      lastRequest = now;
      if (inServer) {
        ffmpegInstaller().request(fresh);
      } else if (!postFFmpegInstallRequest()) {
        startInlineFFmpegInstall();
      }
    }
    // Checked after the request, so even a wait of zero gets an install started before this error
    // is returned.
    if (base::clock().steadyNow() > deadline) return base::fail(installingError(record));
    std::this_thread::sleep_for(timings.poll);
  }
}

}  // namespace kavrino::media
