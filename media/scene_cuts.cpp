/*
 * Runs ffmpeg as a child that prints the time of each selected frame to its stdout, and collects
 * the times while it runs. The budget and the caller's context meet in one deadline whose callback
 * kills the child; that closes the pipe and so ends the read loop, which checks no clock itself.
 * The outcome is judged only after the child has been waited for, and an error discards the cuts
 * already read.
 */
#include "media/scene_cuts.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "base/clock.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "media/bounded_run.h"

namespace kavrino::media {
namespace {

constexpr double kSceneThreshold = 0.30;
constexpr size_t kLineBuffer = 64 << 10;

// "frame:0    pts:128000  pts_time:10" -> 10; the metadata printer's other lines are not times.
double cutTime(std::string_view line) {
  line = base::trimSpace(line);
  if (!line.starts_with("frame:")) return 0;
  size_t at = line.find("pts_time:");
  if (at == std::string_view::npos) return 0;
  // Skips the 9 characters of "pts_time:". The 0 returned for other lines is dropped by the
  // caller, as is a cut at time 0.
  std::string_view rest = line.substr(at + 9);
  return parsePositiveFloat(rest.substr(0, rest.find_first_of(" \t")));
}

}  // namespace

std::vector<std::string> sceneCutArgs(const std::string& path) {
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-v", "error"};
  args.insert(args.end(), videoInputGuardArgs().begin(), videoInputGuardArgs().end());
  // Scaling comes before select, so scores are computed on the small frames; -2 picks an even
  // height that keeps the proportions.
  std::string filter =
      fmt::format("scale=320:-2,select='gt(scene\\,{:.2f})',metadata=mode=print:file='pipe\\:1'", kSceneThreshold);
  for (std::string a : {std::string("-i"), path, std::string("-an"), std::string("-sn"), std::string("-dn"),
                        std::string("-vf"), filter, std::string("-fps_mode"), std::string("passthrough"),
                        std::string("-c:v"), std::string("wrapped_avframe"), std::string("-f"), std::string("null"),
                        std::string("-")}) {
    args.push_back(std::move(a));
  }
  return args;
}

base::Result<std::vector<double>> detectVideoSceneCuts(const base::ContextPtr& ctx, const ffmpegTools& tools,
                                                       const videoInput& in, std::chrono::nanoseconds budget) {
  auto deadline = base::Context::withDeadline(ctx ? ctx : base::Context::background(),
                                              base::clock().steadyNow() + budget);
  auto path = in.resolve();
  if (!path) return base::fail(path.error());
  base::SpawnOptions opts;
  opts.path = tools.FFmpeg;
  opts.args = sceneCutArgs(*path);
  opts.stdinMode = base::Stdio::Null;
  opts.stderrMode = base::Stdio::Null;
  auto spawned = spawnMediaChild(opts);
  if (!spawned) return base::fail(spawned.error());
  auto [proc, registration] = *spawned;
  auto kill = deadline->onDone([p = proc] { (void)p->killTree(SIGKILL); });

  std::vector<double> cuts;
  // A line over 64 KiB is no line of the metadata printer: the child is stopped.
  base::LineReader reader(proc->takeStdout(), kLineBuffer, kLineBuffer);
  std::string line;
  while (true) {
    auto more = reader.next(line);
    // After a failed read nobody empties the pipe, so the child is killed before the wait, which
    // could otherwise hang on it.
    if (!more) (void)proc->killTree(SIGKILL);
    if (!more || !*more) break;
    double t = cutTime(line);
    // Past the limit lines are still read, so the child isn't stalled by a full pipe.
    if (t > 0 && cuts.size() < kMaxSceneCuts) cuts.push_back(t);
  }
  auto status = proc->wait();
  deadline->removeCallback(kill);
  unregisterMediaChild(registration);
  // Checked before the exit status, since a child killed at the deadline also reports a failure. A
  // cancelled caller isn't a timeout and gets its own context's error below.
  if (deadline->done() && !(ctx && ctx->done())) {
    return base::fail(base::Error(fmt::format("scene detection took over {}", base::goDuration(budget)), "timeout"));
  }
  if (ctx && ctx->done()) return base::fail(*ctx->err());
  if (!status) return base::fail(status.error());
  if (!status->success()) return base::fail(status->text());
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

}  // namespace kavrino::media
