// The facts of a video file read with ffprobe: length, displayed picture size, frame rate,
// codec, container, sound and size on disk. Probes keep no shared state and may run at
// once in any number of tasks and processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::media {

// A pair of executable paths.
struct ffmpegTools {
  std::string FFmpeg;
  std::string FFprobe;
  // Both paths exist and are not folders.
  bool present() const;
};

struct videoProbe {
  double Duration = 0;  // seconds; 0 when unknown
  int Width = 0;        // as displayed (after rotation)
  int Height = 0;
  double FPS = 0;  // 0 when unknown
  std::string Codec;
  bool HasAudio = false;
  int64_t Size = 0;  // bytes
  std::string Format;
};

// The file a probe or an extraction works on. resolve() runs recheck (when set) just
// before each child starts, so a file removed or swapped for a link since the call began
// is refused there; its error comes back unchanged.
struct videoInput {
  std::string path;
  std::function<base::Result<std::string>()> recheck;
  base::Result<std::string> resolve() const;
};

// Arguments that go before every input of an ffprobe or ffmpeg run: only the containers a
// video attachment can be, read only as plain files, so a disguised playlist cannot make
// the tool open other files.
const std::vector<std::string>& videoInputGuardArgs();

inline constexpr size_t kProbeMaxOutput = 4 << 20;

// Deadline 30 s over the whole probe (the packet fallback included). Errors: the
// resolver's, "ffprobe couldn't read it: %v", "couldn't read ffprobe's output: %v",
// "it has no video stream".
base::Result<videoProbe> probeVideo(const base::ContextPtr& ctx, const ffmpegTools& tools, const videoInput& in);
// The largest packet time of the first video stream in seconds; 0 when none could be read.
double probeDurationFromPackets(const base::ContextPtr& ctx, const ffmpegTools& tools, const videoInput& in);
base::Result<videoProbe> parseFFprobeJSON(std::string_view json);

double parseFrameRate(std::string_view text);
// Finite and not negative, else 0.
double parsePositiveFloat(std::string_view text);

// "12.5 s, 1920x1080, 29.97 fps" (no fps part when unknown).
std::string describeVideoProbe(const videoProbe& p);

}  // namespace kavrino::media
