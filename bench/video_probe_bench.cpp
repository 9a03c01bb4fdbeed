// probeVideo on a 60 s 1080p H.264 file beside Debian's ffprobe started directly with the
// same arguments (posix_spawn, output read to the end), same run: budget 1.1 x direct + 50 ms
// on the median of each.
// Usage: video_probe_bench [rounds=7]
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench/lib/bench_line.h"
#include "media/video_probe.h"

// Generates a throwaway clip, then in each round times the library's probe and a bare child
// process one after the other on that clip, and compares the medians. Both sides use the same
// ffprobe path found on PATH, and one untimed run of each comes first. A failed probe or an empty
// direct output ends the benchmark with exit code 1 and removes the temporary folder.
extern char** environ;

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Takes the vector by value so that sorting leaves the caller's samples in order. It must not be
// empty. An even count yields the upper middle value: 8 samples give index 4, the fifth smallest.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// Walks PATH from left to right and returns the first executable match, or an empty string. The
// last entry has no colon, so substr takes the whole rest and the view is then emptied, which ends
// the loop.
std::string onPath(const char* name) {
  for (std::string_view dirs = std::getenv("PATH") ? std::getenv("PATH") : ""; !dirs.empty();) {
    auto colon = dirs.find(':');
    std::string candidate = fmt::format("{}/{}", dirs.substr(0, colon), name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  return "";
}

// Runs the program, reads its output to the end and waits; the output's size, or -1.
long runDirect(const std::string& exe, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes into the pipe through its standard output; the original pipe descriptors are
  // closed there, since only the copy is needed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  long total = 0;
  char buf[65536];
  // End of file arrives only once no write end is open, so the parent has to close its own copy
  // first. Draining before waitpid keeps a child with more output than the pipe holds from
  // blocking forever. After a failed spawn the loop is skipped.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) total += n;
  ::close(out[0]);
  int status = 0;
  // The raw status is zero only for a normal exit with code 0, so a nonzero exit and a death by
  // signal both give -1.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) return -1;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so the medians always have a sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const media::ffmpegTools tools{onPath("ffmpeg"), onPath("ffprobe")};
  if (!tools.present()) {
    fmt::print(stderr, "ffmpeg and ffprobe must be on PATH (scripts/setup.sh installs them)\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "video-probe-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real folder name from here on.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string clip = dir + "/clip.mp4";
  if (std::system(fmt::format("'{}' -nostdin -hide_banner -v error -f lavfi -i color=c=gray:s=1920x1080:r=30:d=60 "
                              "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -y '{}'",
                              tools.FFmpeg, clip)
                      .c_str()) != 0) {
    std::filesystem::remove_all(dir);
    return 1;
  }

  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), media::videoInputGuardArgs().begin(), media::videoInputGuardArgs().end());
  // The closing "--" ends the options, so the clip path that follows is read as an input.
  for (const char* a : {"-print_format", "json", "-show_format", "-show_streams", "--"}) args.emplace_back(a);
  args.push_back(clip);

  const auto ctx = base::Context::background();
  media::videoInput in{clip, nullptr};
  // Warm the file cache and both paths once.
  auto first = media::probeVideo(ctx, tools, in);
  if (!first || runDirect(tools.FFprobe, args) <= 0) {
    fmt::print(stderr, "probe failed: {}\n", first ? "direct ffprobe" : first.error().text());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::vector<double> ours, direct;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto p = media::probeVideo(ctx, tools, in);
    ours.push_back(ms(start));
    start = Clock::now();
    long n = runDirect(tools.FFprobe, args);
    direct.push_back(ms(start));
    if (!p || n <= 0) {
      std::filesystem::remove_all(dir);
      return 1;
    }
  }
  // With a direct median of 100 ms, the budget is 1.1 * 100 + 50 = 160 ms.
  const double o = median(ours), d = median(direct), budget = 1.1 * d + 50;
  fmt::print("clip: {}\n", media::describeVideoProbe(*first));
  // The budget depends on the direct run, so it is a target on ours computed in this run.
  bench::print({"probeVideo, 60 s 1080p H.264, median", o, "ms", "ffprobe direct", d, budget, false, true});
  std::filesystem::remove_all(dir);
  return 0;
}
