// The pinned ffmpeg builds that can be installed, keyed by platform ("linux/amd64"), and
// whether video tools are available on this computer at all.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kavrino::media {

inline constexpr const char* managedFFmpegVersion = "9.0.2-1";

struct ffmpegRelease {
  std::string File;    // archive name, also the last element of its download path
  std::string SHA256;  // of the archive
  int64_t Size = 0;    // exact archive size
  std::string FFmpegSHA256;
  std::string FFprobeSHA256;
  // A row with no size or an all-zero archive digest stands for a build not published yet.
  bool published() const;
};

// "linux/amd64" and the like: the system and processor of this process.
std::string ffmpegPlatform();

// This platform's row. Errors: "Kavrino can't install ffmpeg on %s yet; set
// KAVRINO_FFMPEG_PATH …" (no row) or "Kavrino's ffmpeg download isn't available yet; …"
// (a row not published). The Linux row's digests come with the build (CMake cache
// variables KAVRINO_FFMPEG_LINUX_X64_SHA256, _FFMPEG_SHA256, _FFPROBE_SHA256); tests
// replace this platform's row with KAVRINO_FFMPEG_RELEASE_FOR_TESTING, a JSON object
// {"file","size","sha256","ffmpeg_sha256","ffprobe_sha256"} read once.
base::Result<ffmpegRelease> currentFFmpegRelease();

}  // namespace kavrino::media
