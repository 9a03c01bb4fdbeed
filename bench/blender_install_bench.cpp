// Measures the managed install's steps against their command-line floor, in one run:
//   - a 200 MB download from a loopback mirror (downloadWithResumeBy) against `curl -o`,
//     with the process's RSS growth and how often progress was reported;
//   - the SHA-256 check of a 380 MB archive against `sha256sum`;
//   - unpacking a tar.xz of Debian's Blender against `tar -xJf --strip-components=1`.
// Usage: blender_install_bench [--blender /usr/bin/blender]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/net/http_server.h"
#include "bench/lib/bench_line.h"
#include "base/net/serve_content.h"
#include "blender/archive.h"
#include "blender/install.h"
#include "blender/install_download.h"

namespace {

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory in KiB. atol skips the blanks after the key and stops at the unit; a missing
// entry gives 0.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Fills one 1 MiB block with xorshift output and repeats it up to the size. The start value is
// fixed, so each run gets the same bytes, and it must not be zero, because xorshift never leaves
// zero.
void makeFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    // The last write is cut to what is left: for 2.5 MiB the third one writes 512 KiB.
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - done)));
  }
}

template <class F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return seconds(Clock::now() - start);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::string blender = "/usr/bin/blender";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--blender") blender = argv[++i];
  std::string dir = (fs::temp_directory_path() / "blender-install-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside the string's own buffer, so from here on dir holds the real
  // folder name.
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  // Download.
  const int64_t size = 200 << 20;
  const std::string source = dir + "/source.bin";
  makeFile(source, size);
  auto server = base::net::HttpServer::listen("127.0.0.1", "0");
  if (!server) return 1;
  // serve blocks, so it needs its own thread while this one downloads.
  std::thread serving([&] {
    (void)(*server)->serve([&](base::net::ResponseWriter& w, base::net::Request& r) {
      // A descriptor for each request gives each its own file offset.
      int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      base::net::serveContent(w, r, fd, size, std::chrono::system_clock::now());
      ::close(fd);
    });
  });
  const std::string url = fmt::format("http://127.0.0.1:{}/source.bin", (*server)->port());
  double curl = timed([&] { sh(fmt::format("curl -s -o '{}/curl.bin' '{}'", dir, url)); });
  // curl ran as a child process, so its memory is not in this figure. The server thread shares
  // this process, so whatever it holds during the download counts in the growth below.
  long rssBefore = rssKiB();
  int reports = 0;
  double ours = timed([&] {
    (void)blender::downloadWithResumeBy(url, dir + "/ours.part", size, {}, [&](int64_t) { ++reports; });
  });
  // Compares the resident size after the download with that before it. It is not a peak: memory
  // taken and given back in between does not show, and the result can be negative.
  long rssGrowth = rssKiB() - rssBefore;
  const double mib = static_cast<double>(size) / (1 << 20);
  bench::print(
      {"download 200 MB from loopback, throughput, one run", mib / ours, "MiB/s", "curl -o", mib / curl, 0, true});
  bench::print({"download 200 MB, RSS growth", rssGrowth / 1024.0, "MiB"});
  bench::print({"download 200 MB, progress reports", reports / ours, "/s"});
  (*server)->close();
  // The thread uses server, source and size by reference and must end before they do. Destroying a
  // thread that was not joined would also terminate the program.
  serving.join();

  // Digest.
  const std::string big = dir + "/archive.bin";
  makeFile(big, 380LL << 20);
  double sum = timed([&] { sh(fmt::format("sha256sum '{}' > /dev/null", big)); });
  // The expected digest only has the right length, 64 hex digits for 32 bytes. The outcome is
  // dropped, since just the time is wanted.
  double verify = timed([&] { (void)blender::verifyBlenderArchive(big, std::string(64, '0')); });
  bench::print({"SHA-256 check of a 380 MB archive, one run", verify, "s", "sha256sum", sum});

  // Unpacking.
  fs::create_directories(dir + "/fixture/blender-5.2.1-linux-x64");
  fs::copy_file(blender, dir + "/fixture/blender-5.2.1-linux-x64/blender");
  // Building the archive is outside both timings, so xz may use its fastest preset and all cores.
  sh(fmt::format("tar -cf - -C '{}/fixture' blender-5.2.1-linux-x64 | xz -0 -T0 > '{}/fixture.tar.xz'", dir, dir));
  fs::create_directories(dir + "/by-tar");
  fs::create_directories(dir + "/by-us");
  // Each unpacker gets its own empty folder, so neither has to overwrite the other's files. Both
  // drop the versioned top folder.
  double tar = timed([&] { sh(fmt::format("tar -xJf '{0}/fixture.tar.xz' -C '{0}/by-tar' --strip-components=1", dir)); });
  double unpack = timed([&] { (void)blender::extractArchiveStrippingTopDir(dir + "/fixture.tar.xz", dir + "/by-us", {}); });
  bench::print({"unpack tar.xz of Blender, one run", unpack, "s", "tar -xJf", tar});

  fs::remove_all(dir);
  return 0;
}
