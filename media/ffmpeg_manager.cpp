#include "media/ffmpeg_manager.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/path.h"
#include "base/process.h"
#include "blender/paths.h"
#include "media/ffmpeg_release.h"

namespace kavrino::media {

ffmpegOverride ffmpegToolsOverride() {
  ffmpegOverride o;
  std::string ffmpeg = base::env::trimmed("KAVRINO_FFMPEG_PATH");
  if (ffmpeg.empty()) return o;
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
  (void)wait;
  (void)inServer;
  auto o = ffmpegToolsOverride();
  if (o.set) {
    if (o.error) return base::fail(*o.error);
    return o.tools;
  }
  if (auto onPath = ffmpegToolsOnPath()) return *onPath;
  auto release = currentFFmpegRelease();
  if (!release) return base::fail(release.error());
  return base::fail("ffmpeg is not installed");
}

}  // namespace kavrino::media
