// Measures ensureManagedFFmpegInstalled with the managed pair installed (it hashes both
// programs on every call, to notice outside changes) against `sha256sum` of the same two
// files, in one run. The pair is two 80 MB files, the size of static ffmpeg builds.
// Usage: ffmpeg_ensure_bench [--rounds 10]
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/strings.h"
#include "bench/lib/bench_line.h"
#include "media/ffmpeg_install.h"
#include "media/ffmpeg_manager.h"

namespace {

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Writes size bytes by repeating one pseudo-random block of 1 MiB. The same seed gives the same
// file. The seed must not be zero, because shifts and xors of zero stay zero.
void makeFile(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = seed;
  for (auto& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    // The last write is cut to what remains: a size of 1.5 MiB gives one full block and then half
    // of one.
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - done)));
  }
}

// The result is dereferenced unchecked, so the file must exist and be readable.
std::string hexDigest(const std::string& path) { return base::hexEncode(*base::sha256File(path)); }

// The median of rounds runs, in milliseconds.
template <class F>
double medianMs(int rounds, F&& f) {
  // With 10 rounds this returns index 5, the sixth fastest run.
  std::vector<double> ms;
  for (int i = 0; i < rounds; i++) {
    auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is kept, since the median needs a sample. A flag given last, without a
  // value, is ignored.
  int rounds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
  std::string dir = (fs::temp_directory_path() / "ffmpeg-ensure-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  // The environment is set before the first media call, and an inherited program path is removed
  // so that it cannot steer the run.
  base::env::set("KAVRINO_USERDATA", dir);
  base::env::unset("KAVRINO_FFMPEG_PATH");
  const std::string installed = media::ffmpegInstallDir();
  fs::create_directories(installed);
  const std::string ffmpeg = installed + "/ffmpeg", ffprobe = installed + "/ffprobe";
  makeFile(ffmpeg, 80 << 20, 88172645463325252ull);
  makeFile(ffprobe, 80 << 20, 2463534242ull);
  fs::permissions(ffmpeg, fs::perms(0755));
  fs::permissions(ffprobe, fs::perms(0755));
  // The record carries the digests of the two files just written, so it must be built after them.
  base::env::set("KAVRINO_FFMPEG_RELEASE_FOR_TESTING",
                 fmt::format(R"({{"file":"ffmpeg-bench.zip","size":1,"sha256":"{}","ffmpeg_sha256":"{}","ffprobe_sha256":"{}"}})",
                             std::string(64, 'a'), hexDigest(ffmpeg), hexDigest(ffprobe)));

  // A failed call ends the program, so it cannot enter the median as a fast round.
  auto ensure = [] {
    auto tools = media::ensureManagedFFmpegInstalled(std::chrono::seconds(1), true);
    if (!tools) {
      fmt::print(stderr, "ensure failed: {}\n", tools.error().text());
      std::exit(1);
    }
  };
  ensure();  // warm the page cache and the release lookup
  // Run once untimed, then timed through the shell, so its figure includes starting the processes.
  const std::string cmd = fmt::format("sha256sum '{}' '{}' >/dev/null", ffmpeg, ffprobe);
  (void)std::system(cmd.c_str());
  double ours = medianMs(rounds, ensure);
  double floor = medianMs(rounds, [&] { (void)std::system(cmd.c_str()); });
  bench::print({"ffmpeg ensure, 2 x 80 MB installed, median", ours, "ms", "sha256sum of both", floor, 1.2});
  fs::remove_all(dir);
  return 0;
}
