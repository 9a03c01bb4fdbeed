// Measures the path broker's file work, each in one run on a private temporary tree:
//   - a first seeding pass copying 5,000 small files into the files mirror, against
//     `cp -a` of the same tree;
//   - a seeding pass over 10,000 unchanged files;
//   - rewriteCode over 1 MB of code holding 10,000 path literals.
// Usage: blender_broker_bench
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "bench/lib/bench_line.h"
#include "blender/broker.h"
#include "blender/broker_seed.h"
#include "blender/paths.h"

namespace {

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Files go 100 to a folder, so index 5000 lands in d050/f05000.png. The range is half-open, and a
// later call that starts where the last one ended adds new files without touching the earlier
// ones.
void fill(const std::string& root, int from, int to) {
  for (int i = from; i < to; ++i) {
    const std::string dir = fmt::format("{}/d{:03}", root, i / 100);
    // The second condition covers a range that starts inside a hundred, whose folder would
    // otherwise not be made.
    if (i % 100 == 0 || i == from) fs::create_directories(dir);
    std::ofstream(fmt::format("{}/f{:05}.png", dir, i)) << std::string(512, 'x');
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/broker-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  base::env::set("HOME", dir + "/home");
  base::env::set("KAVRINO_USERDATA", dir + "/data");
  fs::create_directories(dir + "/home/Documents");
  fs::create_directories(dir + "/data");
  blender::blenderConfined = true;
  blender::ensureBlenderScratchDirs();
  const std::string files = blender::kavrinoFolder("Blender", "files");
  fill(files, 0, 5000);

  auto t0 = Clock::now();
  // The copy lands beside the data folders in the same temporary tree. Its time includes starting
  // the shell.
  if (std::system(fmt::format("cp -a '{}' '{}/cp-copy'", files, dir).c_str()) != 0) return 1;
  const double cp = ms(Clock::now() - t0);
  t0 = Clock::now();
  const size_t copied = blender::seedBlenderScratchMirrors().size();
  const double first = ms(Clock::now() - t0);
  bench::print({fmt::format("first seeding pass, {} files copied, one run", copied), first, "ms", "cp -a", cp});

  fill(files, 5000, 10000);
  // This untimed pass takes in the 5,000 new files, so the timed pass below meets a tree that has
  // not changed since. The count in its label shows whether anything was copied again.
  blender::seedBlenderScratchMirrors();
  t0 = Clock::now();
  const size_t again = blender::seedBlenderScratchMirrors().size();
  const double unchanged = ms(Clock::now() - t0);
  bench::print({fmt::format("seeding pass, 10000 unchanged, {} copied, one run", again), unchanged, "ms"});

  std::string code;
  // One line in ten holds a single path literal; the other nine hold a plain string and a path
  // tail, so ten lines make 19 literals. The last line may carry the text slightly past 1 MiB.
  for (int i = 0; code.size() < (1 << 20); ++i) {
    code += i % 10 == 0 ? fmt::format("p{} = '/nonexistent/dir/file{}.png'\n", i, i)
                        : fmt::format("x{} = 'just a string {}' + \"/tail{}.png\"  # comment padding text\n", i, i, i);
  }
  size_t literals = 0;
  // Counts opening and closing quotes alike. No generated literal contains a quote, so half the
  // count is the number of literals.
  for (char c : code) literals += c == '\'' || c == '"';
  auto call = blender::newBlenderBrokerCall();
  t0 = Clock::now();
  const std::string out = call.rewriteCode(code);
  const double rewrite = ms(Clock::now() - t0);
  bench::print({fmt::format("rewriteCode, {} bytes, {} literals, one run", out.size(), literals / 2), rewrite, "ms"});

  blender::blenderConfined = false;
  fs::remove_all(dir);
  return 0;
}
