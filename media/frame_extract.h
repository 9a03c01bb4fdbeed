// Frames out of a video: ffmpeg scales each to its final size while decoding and writes
// one PNG to its standard output, at most three children at a time. Safe on any task;
// each call owns its children and returns only after all of them have ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/image/image.h"
#include "media/video_plan.h"
#include "media/video_probe.h"

namespace kavrino::media {

inline constexpr std::chrono::seconds kFrameAttemptBudget{30};
inline constexpr size_t kFramePNGLimit = 64 << 20;
inline constexpr int kFramePNGLargestSide = 4096;
inline constexpr int kFrameWorkers = 3;

struct VideoSize {
  int width = 1;
  int height = 1;
  bool operator==(const VideoSize&) const = default;
};
// The largest size of the same shape within the bounds, never larger than the given size.
VideoSize fitVideoSize(int width, int height, int boundWidth, int boundHeight);

// The ffmpeg arguments that take one frame at a time of an input path as a PNG of size.
std::vector<std::string> frameExtractArgs(double time, const std::string& path, VideoSize size);

// One frame at time, retried once a second earlier (not below 0). Errors: the resolver's
// (no retry), the bounded run's, "no frame at %s", the PNG decoder's.
base::Result<base::image::Raster> extractVideoFrame(const base::ContextPtr& ctx, const ffmpegTools& tools,
                                                    const videoInput& in, double time, VideoSize size,
                                                    std::chrono::nanoseconds attemptBudget = kFrameAttemptBudget);

// Every planned frame, three at a time; onFrame(index, image) runs under one lock, one
// call at a time, in the order extractions finish. A failure does not stop the others;
// the first failure to finish is returned as "couldn't read the frame at %s: %v". When
// ctx ends no further frame starts and running children are killed.
using VideoFrameCallback = std::function<void(size_t index, base::image::Raster image)>;
base::Status extractVideoFrames(const base::ContextPtr& ctx, const ffmpegTools& tools, const videoInput& in,
                                const std::vector<plannedVideoFrame>& frames, VideoSize size,
                                const VideoFrameCallback& onFrame,
                                std::chrono::nanoseconds attemptBudget = kFrameAttemptBudget);

}  // namespace kavrino::media
