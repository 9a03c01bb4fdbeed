// Scene cuts of a video found with ffmpeg's scene filter on a 320-pixel-wide decode:
// the times, in seconds, of frames whose scene score is above 0.30. One child per call,
// read in the calling task.
#pragma once

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/video_probe.h"

namespace kavrino::media {

inline constexpr std::chrono::seconds kSceneDetectBudget{90};
inline constexpr size_t kMaxSceneCuts = 500;

// The ffmpeg arguments for one input path (the input guard before "-i").
std::vector<std::string> sceneCutArgs(const std::string& path);
// The sorted cut times, at most 500. Errors: the resolver's, the start failure, "scene
// detection took over 1m30s" (the budget), or ffmpeg's exit status.
base::Result<std::vector<double>> detectVideoSceneCuts(const base::ContextPtr& ctx, const ffmpegTools& tools,
                                                       const videoInput& in,
                                                       std::chrono::nanoseconds budget = kSceneDetectBudget);

}  // namespace kavrino::media
