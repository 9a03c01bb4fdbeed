/*
 * Computes frame times from a video's length, frame rate, checked arguments and scene cuts.
 * planVideoFrames works out the last usable time, then follows the branch for the mode, and each
 * time goes through clampTime before it enters the plan. A scene request without usable cuts falls
 * back to planOverview. Overview and scene plans merge times that nearly coincide, while at and
 * range plans keep repeated times.
 */
#include "media/video_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "media/video_text.h"

namespace kavrino::media {
namespace {

constexpr double kMergeGap = 0.01;      // frames closer than this are one frame
constexpr double kCutCovered = 0.1;     // a cut this close to a scene-cut frame is already shown
constexpr double kUnknownInterval = 0.04;

double clampTime(double t, double last) { return std::max(0.0, std::min(t, last)); }

// Drops a frame less than kMergeGap after the last kept one, keeping its scene-cut mark.
std::vector<plannedVideoFrame> mergeClose(const std::vector<plannedVideoFrame>& frames) {
  // Needs frames in time order, since each is compared only with the last one kept. Times 0, 0.008
  // and 0.016 give 0 and 0.016.
  std::vector<plannedVideoFrame> out;
  for (const auto& f : frames) {
    if (!out.empty() && std::fabs(f.Time - out.back().Time) < kMergeGap) {
      out.back().SceneCut = out.back().SceneCut || f.SceneCut;
      continue;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<plannedVideoFrame> planOverview(double duration, double last, int count, const std::vector<double>& cuts) {
  std::vector<plannedVideoFrame> frames;
  // Takes the middle of each of count equal slices: 90 s in 9 slices gives 5, 15 and so on up to
  // 85.
  for (int k = 0; k < count; ++k) frames.push_back({clampTime((k + 0.5) * duration / count, last), false});
  double spacing = duration / count;
  for (double cut : cuts) {
    double t = clampTime(cut, last);
    bool covered = std::any_of(frames.begin(), frames.end(),
                               [&](const auto& f) { return f.SceneCut && std::fabs(f.Time - t) < kCutCovered; });
    if (covered) continue;
    plannedVideoFrame* nearest = nullptr;
    for (auto& f : frames) {
      // Marked frames are passed over, so a later cut can't take the frame of an earlier one.
      if (!f.SceneCut && (nearest == nullptr || std::fabs(f.Time - t) < std::fabs(nearest->Time - t))) nearest = &f;
    }
    if (nearest != nullptr && std::fabs(nearest->Time - t) < spacing / 4) {
      *nearest = {t, true};
    } else if (frames.size() < static_cast<size_t>(kVideoMaxFrames)) {
      // push_back may move the vector's storage and leave nearest dangling, so it is looked up
      // afresh for each cut.
      frames.push_back({t, true});
    }
  }
  // Moved and added frames may be out of order, and mergeClose depends on the order.
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.Time < b.Time; });
  return mergeClose(frames);
}

}  // namespace

double videoLastFrameTime(double duration, double fps) {
  double interval = fps > 0 ? 1 / fps : kUnknownInterval;
  return std::max(0.0, duration - 1.5 * interval);
}

base::Result<videoFramePlan> planVideoFrames(double duration, double fps, const videoFramesArgs& args,
                                             const std::vector<double>& cuts, bool detectionFinished) {
  // The negated test also refuses a NaN length.
  if (!(duration > 0)) return base::fail("couldn't read the video's length");
  double last = videoLastFrameTime(duration, fps);
  int count = args.HasCount ? args.Count : kVideoDefaultFrames;
  videoFramePlan plan;
  plan.mode = args.Mode;

  if (args.Mode == "at") {
    bool moved = false;
    for (double t : args.Timestamps) {
      moved = moved || t > last;
      plan.frames.push_back({clampTime(t, last), false});
    }
    if (moved) {
      plan.note = fmt::format("Timestamps past the end were moved to the last frame ({}).", formatVideoSeconds(last));
    }
    return plan;
  }

  if (args.Mode == "range") {
    double start = args.HasStart ? args.Start : 0;
    double wantedEnd = args.HasEnd ? args.End : duration;
    if (start >= duration) {
      return base::fail(fmt::format("start {} is past the end of the video ({})", formatVideoSeconds(start),
                                    formatVideoSeconds(duration)));
    }
    double end = clampTime(wantedEnd, last);
    // A start between the last usable time and the end gets this far: in a 10 s video at 25 fps,
    // 9.97 is below 10, but end is clamped to 9.94.
    if (start > end) return base::fail("end must be after start");
    if (!args.HasCount && args.FPS > 0) {
      // Counts both ends: 2 s to 4 s at 2 fps gives 4 + 1 = 5 frames. At 60 fps it gives 121,
      // which is limited to 24 before the cast.
      double n = std::floor(args.FPS * (end - start)) + 1;
      count = static_cast<int>(std::clamp(n, 1.0, static_cast<double>(kVideoMaxFrames)));
    }
    // A single frame of a stretch is its start (the spacing formula would divide by zero).
    if (start == end || count == 1) {
      plan.frames.push_back({clampTime(start, last), false});
      return plan;
    }
    for (int k = 0; k < count; ++k) {
      plan.frames.push_back({clampTime(start + k * (end - start) / (count - 1), last), false});
    }
    return plan;
  }

  if (args.Mode == "scene") {
    if (detectionFinished && !cuts.empty()) {
      std::vector<double> candidates{0};
      candidates.insert(candidates.end(), cuts.begin(), cuts.end());
      std::sort(candidates.begin() + 1, candidates.end());
      size_t wanted = args.HasCount ? static_cast<size_t>(args.Count) : kVideoMaxFrames;
      std::vector<double> picked;
      if (candidates.size() > wanted) {
        double n = static_cast<double>(candidates.size() - 1);
        double d = std::max(1.0, static_cast<double>(wanted) - 1);
        // Spreads the picks evenly over the list positions and includes both ends. With 101
        // candidates and 24 wanted, n is 100 and d is 23, so i = 1 picks position 4 and i = 23
        // picks position 100. For a single pick, d is held at 1 to avoid dividing by 0.
        for (size_t i = 0; i < wanted; ++i) picked.push_back(candidates[static_cast<size_t>(std::round(i * n / d))]);
      } else {
        picked = candidates;
      }
      std::vector<plannedVideoFrame> frames;
      for (size_t i = 0; i < picked.size(); ++i) frames.push_back({clampTime(picked[i], last), i > 0});
      plan.frames = mergeClose(frames);
      return plan;
    }
    plan.mode = "overview";
    plan.note = detectionFinished ? "No scene cuts were found, so this is an overview instead."
                                  : "Scene detection didn't finish, so this is an overview instead.";
    // Cuts from an unfinished detection aren't used here, whereas a plain overview uses the cuts
    // it is given without looking at detectionFinished.
    plan.frames = planOverview(duration, last, count, {});
    return plan;
  }

  plan.frames = planOverview(duration, last, count, cuts);
  return plan;
}

}  // namespace kavrino::media
