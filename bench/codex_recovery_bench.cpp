// Measures the Codex configuration recovery on the paths every launch pays:
//   - codexLaunchHome without a verdict and codexConfigRecoveryOn after its first call
//     (memory only; the goal is at most 1 µs a call),
//   - the verdict's currency check of a 64 MiB config.toml, beside `sha256sum` of it
//     (goal: within 1.2x),
//   - reusing a recovery home of 10,000 small files (hold, verify, own bytes), beside
//     `du -sb` of it (goal: within 1.5x).
// Usage: codex_recovery_bench [--rounds N]
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/hash.h"
#include "bench/lib/bench_line.h"
#include "mcp/host_settings.h"
#include "runtimes/codex_config_diagnosis.h"
#include "runtimes/codex_config_recovery.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_recovery_homes.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double bestOf(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, ms(Clock::now() - start));
  }
  return best;
}

template <class F>
double nsPerCall(F&& f) {
  constexpr int kCalls = 1000000;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  char tmpl[] = "/tmp/kavrino-recovery-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string userData = dir + "/userdata", codexHome = dir + "/codex";
  fs::create_directories(userData);
  fs::create_directories(codexHome);
  base::env::set("KAVRINO_USERDATA", userData);
  base::env::set("CODEX_HOME", codexHome);
  base::env::unset("KAVRINO_CODEX_CONFIG_RECOVERY");
  const std::string key = "kavrino_test_bench";
  // Memory-only decisions.
  double launchNs = nsPerCall([&] { (void)runtimes::codexLaunchHome(key, true); });
  runtimes::noteCodexConfigRecoverySitePercent(mcp::codexSpendCheckpointSiteAPIBase(key), "100",
                                               base::clock().wallNow());
  (void)runtimes::codexConfigRecoveryOn(key);  // the first call saves the installation identifier
  double onNs = nsPerCall([&] { (void)runtimes::codexConfigRecoveryOn(key); });
  std::printf("codex configuration recovery (wall time; files: best of %d rounds)\n", rounds);
  bench::print({"codexLaunchHome without a verdict, mean of 1e6", launchNs, "ns", "", 0, 1000});
  bench::print({"codexConfigRecoveryOn after first call, mean of 1e6", onNs, "ns", "", 0, 1000});

  // Currency check of 64 MiB.
  const std::string config = codexHome + "/config.toml";
  std::string data(static_cast<size_t>(runtimes::kCodexUserConfigLimit), '#');
  std::ofstream(config, std::ios::binary) << data;
  auto v = std::make_shared<runtimes::codexConfigVerdict>();
  v->path = config;
  v->size = static_cast<int64_t>(data.size());
  v->sum = base::sha256(data);
  v->reasonClass = "syntax";
  data.clear();
  double ours = bestOf(rounds, [&] {
    runtimes::setCodexConfigVerdict(v);
    if (runtimes::currentCodexConfigVerdict() != v) std::fprintf(stderr, "verdict lost\n");
  });
  double shaSum = bestOf(rounds, [&] { (void)std::system(("sha256sum '" + config + "' >/dev/null").c_str()); });
  bench::print({"verdict currency check, 64 MiB config, best", ours, "ms", "sha256sum", shaSum, 1.2});
  runtimes::resetCodexConfigDiagnosisForTesting();

  // Reusing a home of 10,000 small files.
  auto home = runtimes::prepareCodexConfigRecoveryHome();
  if (!home) {
    std::fprintf(stderr, "prepare failed: %s\n", home.error().text().c_str());
    return 1;
  }
  for (int d = 0; d < 100; ++d) {
    std::string sub = *home + "/cache/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub + "/f" + std::to_string(f)) << "small file " << f;
  }
  double reuse = bestOf(rounds, [&] {
    auto again = runtimes::prepareCodexConfigRecoveryHome();
    if (!again || *again != *home) std::fprintf(stderr, "home not reused\n");
    runtimes::unpinCodexConfigRecoveryHome(*home);
  });
  double du = bestOf(rounds, [&] { (void)std::system(("du -sb '" + *home + "' >/dev/null").c_str()); });
  bench::print({"reusing a recovery home of 10,000 files, best", reuse, "ms", "du -sb", du, 1.5});

  fs::remove_all(dir);
  return 0;
}
