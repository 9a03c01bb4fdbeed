// Driver for bench/claude_install_bench.mjs, and the managed-path lookup on its own:
//   claude_install_bench find <userdata>       p50/p99 of a cached managed FindClaudeBinary
//                                              (with the install gate) next to one stat(2)
//   claude_install_bench download <url> <out>  one checksummed download; prints seconds,
//                                              the digest and the growth of the resident set
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_download.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

// Two modes, chosen by an exact argument count plus the first word; anything else falls through to
// the usage text and status 2. Each mode prints its figures to standard output, while a failed
// lookup or download prints its error to standard error and returns 1. Both time with a steady
// clock, so wall-clock changes cannot skew a sample.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:   1234 kB", substr(6) drops the label, and stol skips the blanks and stops
    // before the unit, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

template <class F>
std::pair<double, double> percentiles(F&& f, int n) {
  std::vector<double> us(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  std::sort(us.begin(), us.end());
  // n must be at least 1. With n = 20000 the sorted samples at 10000 and 19800 are returned.
  return {us[n / 2], us[n * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "find") {
    base::env::set("KAVRINO_USERDATA", argv[2]);
    // This untimed call comes after the variable is set and before the loop, keeping first-call
    // work out of the samples; its result is also the path to stat.
    auto first = runtimes::FindClaudeBinary();
    if (!first) {
      std::fprintf(stderr, "%s\n", first.error().text().c_str());
      return 1;
    }
    std::string path = *first;
    auto [p50, p99] = percentiles([] { (void)runtimes::FindClaudeBinary(); }, 20000);
    auto [s50, s99] = percentiles([&] {
      struct stat st;
      ::stat(path.c_str(), &st);
    }, 20000);
    std::printf("cached managed FindClaudeBinary: p50 %.2f us, p99 %.2f us (one stat: p50 %.2f us, p99 %.2f us)\n", p50, p99,
                s50, s99);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "download") {
    long before = rssKiB();
    auto t0 = Clock::now();
    auto digest = runtimes::downloadClaudeBinaryWithRetries(nullptr, argv[2], argv[3], "bench", nullptr, 1,
                                                           std::chrono::milliseconds(0));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().text().c_str());
      return 1;
    }
    // The last figure compares resident size before and after, so it is not a peak and can be
    // negative.
    std::printf("%.3f %s %ld\n", secs, digest->c_str(), rssKiB() - before);
    return 0;
  }
  std::fprintf(stderr, "usage: claude_install_bench find <userdata> | download <url> <out>\n");
  return 2;
}
