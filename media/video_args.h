// The arguments of the video frames tool, read and checked before anything runs. Pure;
// safe on any task.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::media {

inline constexpr int kVideoDefaultFrames = 9;
inline constexpr int kVideoMaxFrames = 24;
inline constexpr int kVideoMaxTimestamps = 8;
inline constexpr double kVideoMaxFPS = 60;

struct videoFramesArgs {
  std::string Path;   // as given; finding the file is the tool's job
  std::string Mode;   // "overview", "scene", "at" or "range"
  std::vector<double> Timestamps;  // seconds, in the order given, duplicates kept
  double Start = 0;
  double End = 0;
  bool HasStart = false;
  bool HasEnd = false;
  int Count = 0;
  bool HasCount = false;
  double FPS = 0;  // 0 when not given
  bool Sheet = true;
};

// Reads the call's argument object; the error text goes to the agent after "Error: ".
// Arguments of other modes are still checked, then ignored.
base::Result<videoFramesArgs> parseVideoFramesArgs(const base::Json& arguments);

}  // namespace kavrino::media
