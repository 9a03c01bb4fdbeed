// Which frames of a video the frames tool shows: the last time a frame can be taken and
// the ordered list of frame times for each mode. Pure; safe on any task.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "media/video_args.h"

namespace kavrino::media {

struct plannedVideoFrame {
  double Time = 0;        // seconds from the start
  bool SceneCut = false;  // the frame stands for a scene cut
};

struct videoFramePlan {
  std::vector<plannedVideoFrame> frames;
  std::string mode;  // the mode used: a "scene" request may become "overview"
  std::string note;  // for the agent; empty when there is none
};

// 1.5 frame intervals before the end (0.04 s per frame when the rate is unknown), at least 0.
double videoLastFrameTime(double duration, double fps);

// Plans the frames of a video of the given length and frame rate; cuts are the sorted
// scene-cut times, detectionFinished says whether they are complete. Errors go to the
// agent after "Error: ".
base::Result<videoFramePlan> planVideoFrames(double duration, double fps, const videoFramesArgs& args,
                                             const std::vector<double>& cuts, bool detectionFinished);

}  // namespace kavrino::media
