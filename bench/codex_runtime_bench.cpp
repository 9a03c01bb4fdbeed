// Measures the upkeep of the managed Codex runtime with the real Codex pair:
//   - the launch steps on an unchanged complete runtime (verify, pair learning check,
//     repair check, staging that copies nothing), p50 warm,
//   - the first staging of the real executable and host (after the launch steps before it
//     have judged the runtime), beside `cp --preserve=timestamps` of the same two files
//     plus `sync`,
//   - learning the host digest from a loopback release host serving a tar.gz of the real
//     host, beside `curl -o`, `sha256sum` and `tar -xzOf … | sha256sum` in sequence,
//   - the clean-up of 50 stale copies with the /proc scan, background and shutdown runs.
// Usage: codex_runtime_bench [--codex-dir FOLDER] [--runs N]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/http_server.h"
#include "base/strings.h"
#include "bench/lib/bench_line.h"
#include "runtimes/codex_archive.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_launch_steps.h"
#include "runtimes/codex_runtime_cleanup.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double p50(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

std::string hexFile(const std::string& path) { return *runtimes::codexFileSHA256(path); }

}  // namespace

int main(int argc, char** argv) {
  std::string codexDir = "tests/e2e/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin";
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--codex-dir") codexDir = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  const std::string realMain = codexDir + "/codex", realHost = codexDir + "/codex-code-mode-host";
  if (!fs::exists(realMain) || !fs::exists(realHost)) {
    std::fprintf(stderr, "no Codex pair in %s (npm ci in tests/e2e)\n", codexDir.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/kavrino-codex-runtime-bench-XXXXXX";
  const std::string top = ::mkdtemp(tmpl);
  const std::string userData = top + "/userdata", managed = userData + "/codex";
  fs::create_directories(managed);
  base::env::set("KAVRINO_USERDATA", userData);
  base::env::set("KAVRINO_CODEX_RUNTIME_CLEANUP", "0");
  // The real codex runs here (--version): it keeps its helper links under its home.
  base::env::set("HOME", top + "/home");
  base::env::set("CODEX_HOME", top + "/codex-home");
  const std::string P = managed + "/codex";
  fs::copy_file(realMain, P, fs::copy_options::overwrite_existing);
  fs::copy_file(realHost, managed + "/codex-code-mode-host", fs::copy_options::overwrite_existing);
  fs::permissions(P, fs::perms(0755));
  fs::permissions(managed + "/codex-code-mode-host", fs::perms(0755));
  auto names = runtimes::codexAssetNames();
  std::string version = "rust-v" + std::string(base::trimSpace(
                                       base::split(*runtimes::runCodexVersionCommand(Clock::now() + std::chrono::seconds(10), P), ' ').back()));
  (void)runtimes::writeCodexVersionInfoWithDigests(P, version, names.main, {names.main, names.host}, hexFile(P),
                                                   hexFile(managed + "/codex-code-mode-host"));

  // First staging, beside cp + sync. The launch steps before it (integrity, pair learning,
  // repair) have judged the runtime by then, as in a real launch.
  runtimes::verifyManagedCodexRuntimeBeforeLaunch(P);
  runtimes::learnCodexRuntimePairBeforeLaunch(P);
  runtimes::repairManagedCodexRuntimeBeforeLaunch(P);
  sh("sync");
  auto start = Clock::now();
  auto [launch, codeMode] = runtimes::prepareCodexLaunchBinaryForCodeMode(P);
  double stageMs = ms(Clock::now() - start);
  fs::create_directories(top + "/cp");
  start = Clock::now();
  sh("cp --preserve=timestamps '" + P + "' '" + managed + "/codex-code-mode-host' '" + top + "/cp/' && sync");
  double cpMs = ms(Clock::now() - start);
  std::printf("managed Codex runtime upkeep with the real Codex pair (wall time)\n");
  bench::print({std::string("first staging of the pair, code mode ") + (codeMode ? "on" : "off"), stageMs, "ms",
                "cp --preserve=timestamps + sync", cpMs});

  // Launch steps on the unchanged runtime.
  double steps = p50(runs, [&] {
    runtimes::verifyManagedCodexRuntimeBeforeLaunch(P);
    runtimes::learnCodexRuntimePairBeforeLaunch(P);
    runtimes::repairManagedCodexRuntimeBeforeLaunch(P);
    (void)runtimes::prepareCodexLaunchBinaryForCodeMode(P);
  });
  bench::print({"launch steps, unchanged complete runtime, p50", steps, "ms", "", 0, 5});

  // Learning from a loopback release host.
  const std::string work = top + "/host";
  fs::create_directories(work);
  fs::copy_file(realHost, work + "/" + runtimes::codexArchiveMemberName(names.host));
  const std::string archive = top + "/" + names.host;
  sh("tar -czf '" + archive + "' -C '" + work + "' '" + runtimes::codexArchiveMemberName(names.host) + "'");
  const std::string archiveDigest = hexFile(archive);
  auto server = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
  const std::string addr = server->address();
  std::thread serving([&] {
    (void)server->serve([&](base::net::ResponseWriter& w, base::net::Request& r) {
      if (r.path == "/archive") return w.write(*base::readFile(archive, 1 << 30));
      w.write(fmt::format(R"({{"tag_name":"{}","assets":[{{"name":"{}","browser_download_url":"http://{}/archive","digest":"sha256:{}"}}]}})",
                          version, names.host, addr, archiveDigest));
    });
  });
  base::env::set("KAVRINO_GITHUB_API_URL", "http://" + addr);
  double learn = p50(std::max(3, runs / 4), [&] { (void)runtimes::learnCodexHostDigest(base::Context::background(), version); });
  double peers = p50(std::max(3, runs / 4), [&] {
    sh("curl -s -o '" + top + "/dl.tgz' http://" + addr + "/archive && sha256sum '" + top +
       "/dl.tgz' >/dev/null && tar -xzOf '" + top + "/dl.tgz' | sha256sum >/dev/null");
  });
  bench::print({"learning the host digest from a release host, p50", learn, "ms",
                "curl, sha256sum, tar -xzO to sha256sum", peers});
  server->close();
  serving.join();

  // Clean-up of 50 stale copies.
  const std::string runtime = managed + "/runtime";
  auto makeStale = [&] {
    for (int i = 0; i < 50; ++i) {
      std::string folder = fmt::format("{}/0.{}.0-0123456789abcdef", runtime, i);
      fs::create_directories(folder);
      (void)base::atomicWriteFile(folder + "/codex", std::string(1 << 16, 'x'), {.mode = 0755, .syncData = false});
      (void)base::atomicWriteFile(folder + "/.kavrino-runtime-copy", "kavrino helper engine runtime copy v1\n",
                                  {.syncData = false});
      sh("touch -d '3 days ago' '" + folder + "' '" + folder + "/codex'");
    }
  };
  makeStale();
  start = Clock::now();
  auto bg = runtimes::runCodexRuntimeCleanup(false);
  double bgMs = ms(Clock::now() - start);
  makeStale();
  start = Clock::now();
  auto down = runtimes::runCodexRuntimeCleanup(true);
  double downMs = ms(Clock::now() - start);
  bench::print({"clean-up of 50 stale copies, background run", bgMs, "ms", "", 0, 2000});
  bench::print({"clean-up of 50 stale copies, background run, removed", static_cast<double>(bg.removed), "copies"});
  bench::print({"clean-up of 50 stale copies, shutdown run", downMs, "ms", "", 0, 3000});
  bench::print({"clean-up of 50 stale copies, shutdown run, removed", static_cast<double>(down.removed), "copies"});
  fs::remove_all(top);
  return 0;
}
