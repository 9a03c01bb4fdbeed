/*
 * Gets still images out of a video by running one ffmpeg child per attempt and decoding the PNG it
 * prints. extractVideoFrames starts workers that draw frame indexes from a shared counter; each
 * worker calls extractVideoFrame, which builds the arguments, runs the child under a deadline and
 * decodes its output. The workers share the counter and one mutex, which covers both the first
 * error and the callback.
 */
#include "media/frame_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "media/bounded_run.h"
#include "media/image_ops.h"
#include "media/video_text.h"

namespace kavrino::media {

// The factor 1.0 keeps a small video from being enlarged. 1920x1080 within 1280x1280 gives f =
// min(1, 0.667, 1.185), so 1280x720. An unknown source size yields the bounds themselves, and no
// side drops below 1, however thin the shape.
VideoSize fitVideoSize(int width, int height, int boundWidth, int boundHeight) {
  if (width < 1 || height < 1) return {std::max(boundWidth, 1), std::max(boundHeight, 1)};
  double f = std::min({1.0, static_cast<double>(boundWidth) / width, static_cast<double>(boundHeight) / height});
  return {std::max(1, static_cast<int>(std::round(width * f))), std::max(1, static_cast<int>(std::round(height * f)))};
}

// Options before -i apply to the input, so -ss seeks there instead of decoding and discarding
// everything up to time. The guard arguments must stay ahead of -i for the same reason.
std::vector<std::string> frameExtractArgs(double time, const std::string& path, VideoSize size) {
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-v", "error", "-ss", fmt::format("{:.3f}", time)};
  args.insert(args.end(), videoInputGuardArgs().begin(), videoInputGuardArgs().end());
  for (std::string a : {std::string("-i"), path, std::string("-an"), std::string("-sn"), std::string("-dn"),
                        std::string("-frames:v"), std::string("1"), std::string("-vf"),
                        fmt::format("scale={}:{}", size.width, size.height), std::string("-f"), std::string("image2"),
                        std::string("-update"), std::string("1"), std::string("-c:v"), std::string("png"),
                        std::string("pipe:1")}) {
    args.push_back(std::move(a));
  }
  return args;
}

base::Result<base::image::Raster> extractVideoFrame(const base::ContextPtr& ctx, const ffmpegTools& tools,
                                                    const videoInput& in, double time, VideoSize size,
                                                    std::chrono::nanoseconds attemptBudget) {
  auto parent = ctx ? ctx : base::Context::background();
  base::Error last("no frame");
  for (double attempt : {time, std::max(0.0, time - 1)}) {
    auto path = in.resolve();
    if (!path) return base::fail(path.error());
    // Each attempt gets a fresh deadline, so a call with a retry can take up to twice
    // attemptBudget.
    auto deadline = base::Context::withDeadline(parent, base::clock().steadyNow() + attemptBudget);
    auto run = runBoundedCommand(deadline, kFramePNGLimit, tools.FFmpeg, frameExtractArgs(attempt, *path, size));
    deadline->cancel();
    if (!run.ok()) {
      // A failed run, empty output and a failed decode all land in last and lead to the retry; the
      // error returned is the latest one.
      last = *run.error;
    } else if (run.out.empty()) {
      last = base::Error(fmt::format("no frame at {}", formatVideoSeconds(attempt)));
    } else {
      auto image = decodeBoundedImage(run.out, kFramePNGLargestSide);
      if (image) return image;
      last = image.error();
    }
    // Tests the parent and not the deadline, so an attempt that timed out is still retried. At
    // time 0 the second attempt would be the same, so the loop stops.
    if (parent->done() || attempt == 0) break;
  }
  return base::fail(last);
}

base::Status extractVideoFrames(const base::ContextPtr& ctx, const ffmpegTools& tools, const videoInput& in,
                                const std::vector<plannedVideoFrame>& frames, VideoSize size,
                                const VideoFrameCallback& onFrame, std::chrono::nanoseconds attemptBudget) {
  auto parent = ctx ? ctx : base::Context::background();
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<base::Error> firstError;  // guarded by mu
  auto work = [&] {
    while (!parent->done()) {
      size_t i = next.fetch_add(1);
      if (i >= frames.size()) return;
      auto image = extractVideoFrame(parent, tools, in, frames[i].Time, size, attemptBudget);
      // Locked after the extraction, so children run side by side while a slow onFrame holds up
      // the other workers' results.
      std::lock_guard lock(mu);
      if (!image) {
        if (!firstError) {
          firstError = base::Error(fmt::format("couldn't read the frame at {}: {}", formatVideoSeconds(frames[i].Time),
                                               image.error().text()));
        }
        continue;
      }
      onFrame(i, std::move(*image));
    }
  };
  {
    // Leaving this scope joins the workers, which is why firstError can be read below without the
    // lock.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kFrameWorkers && static_cast<size_t>(w) < frames.size(); ++w) {
      auto t = base::startJThread("a frame worker", work);
      if (!t) break;  // fewer workers share the frames
      workers.push_back(std::move(*t));
    }
    if (workers.empty()) work();  // none at all: the calling task reads them
  }
  if (firstError) return base::fail(*firstError);
  if (parent->done()) return base::fail(*parent->err());
  return {};
}

}  // namespace kavrino::media
