/*
 * Tests scene-cut detection and frame extraction with real child processes: either the installed
 * ffmpeg or shell scripts that take its place. Dir gives each test a temporary folder for clips,
 * scripts and logs. Several scripts append to a log file, which the test reads back to learn which
 * seek times were tried, how many runs overlapped or which processes were started. Tests that
 * build a clip need an ffmpeg with libx264.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "media/frame_extract.h"
#include "media/scene_cuts.h"

namespace video_frames_test {

using namespace kavrino;
using namespace kavrino::media;
using namespace std::chrono_literals;

std::string which(const std::string& name) {
  auto p = base::lookPath(name);
  return p ? *p : "";
}

// A private folder with clips made by Debian's ffmpeg and `sh` shims around it.
class Dir {
 public:
  Dir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a buffer it can write to.
    std::string tmpl = (std::filesystem::temp_directory_path() / "video-frames-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // An "ffmpeg" script: body runs first, then the real ffmpeg unless body exits.
  ffmpegTools shim(const std::string& name, const std::string& body) const {
    // Each script must be called ffmpeg, so each shim gets a folder of its own and several can
    // share one Dir.
    std::filesystem::create_directories(file(name));
    std::string script = file(name) + "/ffmpeg";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable. "$@" in quotes passes the arguments on unchanged.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\nexec " << which("ffmpeg") << " \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return {script, which("ffprobe")};
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path;
};

// Joins three 10 s test patterns into a 30 s clip, so the picture changes at 10 s and 20 s. The
// returned reference names a static string that the next call overwrites, and the file goes away
// with its Dir.
const std::string& threeScenes(const Dir& dir) {
  static std::string clip;
  clip = dir.file("three.mp4");
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=320x240:r=25:d=10 -f lavfi -i "
                    "smptebars=s=320x240:r=25:d=10 -f lavfi -i testsrc2=s=320x240:r=25:d=10 -filter_complex "
                    "'[0:v][1:v][2:v]concat=n=3:v=1:a=0' -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p " +
                    clip;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return clip;
}

ffmpegTools debian() { return {which("ffmpeg"), which("ffprobe")}; }

TEST(SceneCuts, RealFFmpegFindsTheTwoCuts) {
  Dir dir;
  videoInput in{threeScenes(dir), nullptr};
  auto cuts = detectVideoSceneCuts(nullptr, debian(), in);
  ASSERT_TRUE(cuts.has_value()) << cuts.error().text();
  EXPECT_EQ(*cuts, (std::vector<double>{10, 20}));

  // The input is resolved again before the child starts; its error comes back unchanged.
  videoInput gone{in.path, [] { return base::Result<std::string>(base::fail("this video isn't here")); }};
  EXPECT_EQ(detectVideoSceneCuts(nullptr, debian(), gone).error().text(), "this video isn't here");
}

TEST(SceneCuts, ReadsOnlyPositiveFrameTimesAndReportsFailures) {
  Dir dir;
  videoInput in{dir.file("any.mp4"), nullptr};
  // The two frames at time 0 must be dropped, and 12.5 and 3.25, printed in that order, must come
  // back sorted. any.mp4 is never created; exit 0 ends the script before the real ffmpeg would
  // open it.
  auto printed = dir.shim("printed",
                          "printf 'frame:0 pts:0 pts_time:0\\nlavfi.scene_score=0.9\\nframe:1 pts:1 pts_time:0.000\\n"
                          "frame:2 pts:9 pts_time:12.5\\nframe:3 pts:3 pts_time:3.25\\n'; exit 0");
  auto cuts = detectVideoSceneCuts(nullptr, printed, in);
  ASSERT_TRUE(cuts.has_value());
  EXPECT_EQ(*cuts, (std::vector<double>{3.25, 12.5}));

  auto failing = dir.shim("failing", "exit 3");
  EXPECT_EQ(detectVideoSceneCuts(nullptr, failing, in).error().text(), "exit status 3");

  // exec puts sleep in the shell's own process, so killing that one process at the time limit
  // leaves nothing behind.
  auto slow = dir.shim("slow", "exec sleep 30");
  auto r = detectVideoSceneCuts(nullptr, slow, in, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "scene detection took over 300ms");
}

TEST(FrameExtract, ArgumentsAndRetries) {
  auto args = frameExtractArgs(12.5, "/v/a.mp4", {320, 240});
  // args[5] is $6 in a shell script, which is how the shim below logs the seek time.
  EXPECT_EQ(args[4], "-ss");
  EXPECT_EQ(args[5], "12.500");
  EXPECT_NE(std::find(args.begin(), args.end(), "scale=320:240"), args.end());
  EXPECT_EQ(args.back(), "pipe:1");

  Dir dir;
  videoInput in{dir.file("any.mp4"), nullptr};
  // Nothing on standard output: "no frame", retried a second earlier but never below 0.
  auto empty = dir.shim("empty", "echo \"$6\" >> " + dir.file("seeks") + "; exit 0");
  // The log grows over the three calls, so each expectation repeats the earlier lines. At 0 there
  // is no earlier time to try and ffmpeg runs once; 0.4 is retried at 0, and the error then names
  // the retried time, 0.0s.
  auto r = extractVideoFrame(nullptr, empty, in, 0, {32, 24});
  EXPECT_EQ(r.error().text(), "no frame at 0.0s");
  EXPECT_EQ(dir.read("seeks"), "0.000\n");
  r = extractVideoFrame(nullptr, empty, in, 0.4, {32, 24});
  EXPECT_EQ(r.error().text(), "no frame at 0.0s");
  EXPECT_EQ(dir.read("seeks"), "0.000\n0.400\n0.000\n");
  r = extractVideoFrame(nullptr, empty, in, 12.5, {32, 24});
  EXPECT_EQ(dir.read("seeks"), "0.000\n0.400\n0.000\n12.500\n11.500\n");
}

TEST(FrameExtract, ManyFramesThreeAtATimeAndAFailureDoesNotStopTheRest) {
  Dir dir;
  videoInput in{threeScenes(dir), nullptr};
  std::string log = dir.file("runs");
  // Runs ffmpeg as a child instead of through exec, because "end" has to be logged after it
  // finishes. The frame at 5 s fails, and so does its retry at 4 s, a time that no other frame in
  // the list asks for.
  auto tools = dir.shim("counting", "echo start >> " + log + "; case \"$*\" in *'-ss 5.000'*|*'-ss 4.000'*) echo boom >&2;"
                                    " echo end >> " + log + "; exit 1;; esac; " + which("ffmpeg") +
                                    " \"$@\"; s=$?; echo end >> " + log + "; exit $s");
  std::vector<plannedVideoFrame> frames;
  for (int t : {1, 2, 3, 5, 7, 9, 11, 13, 15, 17}) frames.push_back({static_cast<double>(t), false});
  std::set<size_t> got;
  auto status = extractVideoFrames(nullptr, tools, in, frames, {80, 60}, [&](size_t i, base::image::Raster image) {
    EXPECT_EQ(image.width, 80);
    EXPECT_EQ(image.height, 60);
    // The set has no lock, so the test counts on the callback not running on two threads at once.
    got.insert(i);
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "couldn't read the frame at 5.0s: ffmpeg failed: exit status 1 boom");
  // Index 3, the frame at 5 s, is the only one missing.
  EXPECT_EQ(got, (std::set<size_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
  int running = 0, most = 0;
  std::istringstream lines(dir.read("runs"));
  // Each "start" adds one and each "end" takes one away, so the peak is the largest number of
  // overlapping runs. A final 0 shows that the runs started have also ended.
  for (std::string l; std::getline(lines, l);) most = std::max(most, running += l == "start" ? 1 : -1);
  EXPECT_LE(most, 3);
  EXPECT_EQ(running, 0);
}

TEST(FrameExtract, CancellingStopsFeedingAndKillsChildren) {
  Dir dir;
  videoInput in{dir.file("any.mp4"), nullptr};
  std::string pids = dir.file("pids");
  // $$ is the shell's process id, and exec keeps it for sleep, so the log holds the ids of the
  // children to look for later.
  auto tools = dir.shim("stuck", "echo $$ >> " + pids + "; exec sleep 30");
  std::vector<plannedVideoFrame> frames(12, {1, false});
  auto ctx = base::Context::withCancel(base::Context::background());
  std::jthread canceller([&] {
    // Cancel once three children have started.
    auto started = [&] {
      std::string text = dir.read("pids");
      return std::count(text.begin(), text.end(), '\n');
    };
    // Waits at most 3000 times 10 ms, about 30 s, then cancels anyway so that the test can't wait
    // here forever.
    for (int i = 0; i < 3000 && started() < 3; ++i) std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  auto status = extractVideoFrames(ctx, tools, in, frames, {8, 6}, [](size_t, base::image::Raster) {});
  EXPECT_FALSE(status.has_value());
  std::istringstream lines(dir.read("pids"));
  int started = 0;
  for (std::string l; std::getline(lines, l); ++started) {
    // Signal 0 sends nothing and only tests whether the process id exists. It still succeeds for a
    // child that has exited but hasn't been waited for, so the children must be reaped as well as
    // killed.
    EXPECT_NE(::kill(std::stoi(l), 0), 0) << "child " << l << " still running";
  }
  EXPECT_EQ(started, 3);  // nothing starts after the cancel, not even a retry
}

}  // namespace video_frames_test
