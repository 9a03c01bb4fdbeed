// Where the ffmpeg and ffprobe programs come from, in this order: the user's override
// (KAVRINO_FFMPEG_PATH, KAVRINO_FFPROBE_PATH), the managed pair when installed and
// verified, "ffmpeg" and "ffprobe" both on PATH (unchecked, like an override), else the
// managed install (one install at a time across all processes).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "media/video_probe.h"

namespace kavrino::media {

struct ffmpegOverride {
  ffmpegTools tools;
  bool set = false;
  std::optional<base::Error> error;  // "KAVRINO_FFMPEG_PATH is set to %q, which does not exist", …
};
ffmpegOverride ffmpegToolsOverride();

// Both "ffmpeg" and "ffprobe" found on PATH, else nothing.
std::optional<ffmpegTools> ffmpegToolsOnPath();

// The override is set (valid or not), a PATH pair exists, or this platform's build is
// published.
bool videoToolsAvailable();

// The kind of the error that says an install is still running after the wait; its
// message tells the agent to try again in about 30 seconds.
inline constexpr const char* kFFmpegInstallingKind = "ffmpeg_installing";

// Usable tools, installing and waiting up to `wait` when needed; inServer is true only in
// the server process (which installs itself; other processes ask the server first).
base::Result<ffmpegTools> ensureManagedFFmpegInstalled(std::chrono::nanoseconds wait, bool inServer);

}  // namespace kavrino::media
