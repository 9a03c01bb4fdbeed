// The managed ffmpeg install below {user data}/tools/ffmpeg: the pinned archive downloaded
// with resume from the site's origins, checked, unpacked through a staging folder into
// the version folder, and both programs checked against their digests again before each
// use. One install at a time runs across all processes: "install.lock" holds the owner's
// pid, its mtime is the owner's heartbeat, and one older than the stale time is broken.
// Breaking and creating it happen under flock(2) on the install root, so two processes
// never both break one lock. "progress.json" tells everyone how the install goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "blender/install.h"
#include "blender/release.h"
#include "media/ffmpeg_release.h"
#include "media/video_probe.h"

namespace kavrino::media {

using ffmpegInstallProgress = blender::blenderInstallProgress;
using FFmpegInstallReport = std::function<void(const ffmpegInstallProgress&)>;

// Largest executable taken from the archive, counted in bytes read.
inline constexpr int64_t kFFmpegMaxExecutableBytes = 256LL << 20;

std::string ffmpegInstallRoot();  // {user data}/tools/ffmpeg
std::string ffmpegInstallDir();   // the version folder
ffmpegTools managedFFmpegTools();

// Lower-case hexadecimal SHA-256 of a file.
base::Result<std::string> sha256File(const std::string& path);
// "the ffmpeg download is corrupted (checksum %s, expected %s)" on a mismatch.
base::Status verifyFFmpegArchive(const std::string& path, const std::string& expected);
// ffmpeg first, then ffprobe: "%s changed on disk (checksum %s, expected %s)".
base::Status verifyFFmpegExecutables(const ffmpegRelease& release, const ffmpegTools& tools);

// Stamps updatedAt and replaces progress.json through a uniquely named temporary file
// (0600); failures are ignored.
void writeFFmpegProgress(ffmpegInstallProgress record);
std::optional<ffmpegInstallProgress> readFFmpegProgress();
std::string ffmpegProgressPath();

// The held install lock: a heartbeat task refreshes its mtime; release() (or the
// destructor) stops it and removes the file when it is still ours.
class FFmpegInstallLock {
 public:
  struct State;
  explicit FFmpegInstallLock(std::unique_ptr<State> state);
  FFmpegInstallLock(const FFmpegInstallLock&) = delete;
  FFmpegInstallLock& operator=(const FFmpegInstallLock&) = delete;
  ~FFmpegInstallLock();
  void release();

 private:
  std::unique_ptr<State> state_;
};

// Nothing when another process holds a fresh lock (or the root cannot be locked).
std::unique_ptr<FFmpegInstallLock> tryFFmpegInstallLock();
// "install.lock" exists and is younger than the stale time.
bool ffmpegInstallLockHeld();

// {origin}/releases/tools/ffmpeg/{version}/{File} for each download origin of the site.
std::vector<std::string> ffmpegDownloadURLs(const ffmpegRelease& release);

// Writes the archive's first regular-file entries named "ffmpeg" and "ffprobe" (at any
// depth) into folder as 0755 files; nothing else is written. Errors: "%s in the archive is
// too large", "the archive did not contain %s".
base::Status extractFFmpegArchive(const std::string& archive, const std::string& folder);

base::Status installFFmpegRelease(const ffmpegRelease& release, const FFmpegInstallReport& report);
// Every folder in the install root other than this version's and the dot folders.
void removeOtherFFmpegVersions();

using FFmpegInstallAttempt = blender::BlenderInstallAttempt;
// One attempt under the lock: attempted false exactly when another process holds it.
// progress.json gets every report and the final "ready" or "error" record, each after
// `report` has had it.
FFmpegInstallAttempt runFFmpegInstall(const FFmpegInstallReport& report);

}  // namespace kavrino::media
