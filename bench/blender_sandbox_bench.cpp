// Measures what confining Blender costs, each pair in one run:
//   - `blender-sandbox-exec --probe` alone (p50);
//   - a cold `blender --background --factory-startup --python-expr "pass"` to its exit,
//     confined against unconfined (p50 of each);
//   - a 10 MB asset from a loopback host through the fetch channel (fd 4's protocol on a
//     socket pair) against `curl` of the same URL.
// Usage: blender_sandbox_bench --binary PATH [--blender /usr/bin/blender] [--runs N] [--fetch-only]
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/net/http_server.h"
#include "base/process.h"
#include "bench/lib/bench_line.h"
#include "blender/fetch_channel.h"

namespace {

using namespace kavrino;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and takes the upper middle: index 2 for five values and also for four.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time from spawn to exit. A run that can't start or exits with a failure ends the whole
// benchmark, so no failed run gets into a median; that exit also leaves the temporary folder in
// place.
double timeRun(const std::string& path, const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.path = path;
  opts.args = args;
  opts.stdinMode = base::Stdio::Null;
  auto start = Clock::now();
  auto r = base::runCapture(opts, 120s, 2s, nullptr, 1 << 20, true);
  auto took = ms(Clock::now() - start);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "run %s failed: %s\n", path.c_str(), r ? r->out.c_str() : r.error().text().c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary, blender = "/usr/bin/blender";
  int runs = 5;
  bool fetchOnly = false;  // only the fetch channel against curl
  // The index moves by one for the bare flag and by two for options with a value. An option left
  // without a value at the end stops the parsing.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fetch-only") {
      fetchOnly = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--binary") binary = argv[i + 1];
    if (a == "--blender") blender = argv[i + 1];
    // atoi gives 0 for text that is no number, which becomes one run, so the medians have a value.
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    ++i;
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: blender_sandbox_bench --binary PATH [--blender PATH] [--runs N] [--fetch-only]\n");
    return 2;
  }
  char tmpl[] = "/tmp/blender-sandbox-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (const char* d : {"run/tmp", "checkpoints", "work", "addons", "python-packages", "home", "tmp"}) {
    std::filesystem::create_directories(dir + "/" + d);
  }
  // Blender keeps caches and its sound server's files under the home and temporary folders.
  base::env::set("HOME", dir + "/home");
  // With these unset, programs that follow the XDG convention fall back to .config and .cache
  // below the HOME set above, inside the temporary folder.
  base::env::unset("XDG_CONFIG_HOME");
  base::env::unset("XDG_CACHE_HOME");
  base::env::set("TMPDIR", dir + "/tmp");
  // Shared by the probe and the confined runs, so both work with the same settings. BLENDER_APP is
  // the executable's folder, /usr/bin for the default path.
  std::vector<std::string> params = {"-D", "BLENDER_EXE=" + blender, "-D", "BLENDER_APP=" + std::filesystem::path(blender).parent_path().string(),
                                     "-D", "BLENDER_DATA=" + dir};
  std::vector<std::string> blenderArgs = {"--background", "--factory-startup", "--python-expr", "pass"};

  std::vector<double> probe, confined, plain;
  for (int i = 0; i < runs && !fetchOnly; ++i) {
    auto args = std::vector<std::string>{"blender-sandbox-exec", "--probe"};
    args.insert(args.end(), params.begin(), params.end());
    probe.push_back(timeRun(binary, args));
  }
  // Plain and confined starts alternate, so a change in the machine's load touches both series.
  for (int i = 0; i < runs && !fetchOnly; ++i) {
    plain.push_back(timeRun(blender, blenderArgs));
    auto args = std::vector<std::string>{"blender-sandbox-exec"};
    args.insert(args.end(), params.begin(), params.end());
    // Ends the wrapper's own options. What follows is the same command line as the plain run: the
    // executable, then blenderArgs.
    args.push_back("--");
    args.push_back(blender);
    args.insert(args.end(), blenderArgs.begin(), blenderArgs.end());
    confined.push_back(timeRun(binary, args));
  }
  if (!fetchOnly) {
    bench::print({"blender-sandbox-exec --probe, p50", p50(probe), "ms"});
    bench::print(
        {"Blender cold start confined, p50", p50(confined) / 1000, "s", "unconfined blender", p50(plain) / 1000});
    // The difference of the two medians, not the median of the paired differences.
    bench::print({"Blender cold start, p50 cost of confinement", p50(confined) - p50(plain), "ms"});
  }

  // 10 MB through the fetch channel against curl.
  const std::string asset(10 << 20, 'a');
  auto server = base::net::HttpServer::listen("127.0.0.1", "0");
  if (!server) return 1;
  std::thread serving([&] {
    (void)(*server)->serve([&](base::net::ResponseWriter& w, base::net::Request&) { w.write(asset); });
  });
  base::env::set("KAVRINO_BLENDER_FETCH_DOMAINS_FOR_TESTING", "localhost");
  const std::string url = fmt::format("http://assets.localhost:{}/big", (*server)->port());
  // One connection serves all the fetches below. Each answer must therefore be read to its last
  // byte, or the rest would be taken for the start of the next one.
  auto end = blender::newBlenderRobloxFetchConn();
  if (!end) return 1;
  const std::string body = nlohmann::json{{"url", url}}.dump();
  const std::string request =
      fmt::format("POST /fetch HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  // One answer read whole and dropped, as curl -o /dev/null drops its copy: the header,
  // then Content-Length bytes.
  auto fetchOnce = [&] {
    auto start = Clock::now();
    (void)::write(end->get(), request.data(), request.size());
    std::string head;
    // Static because 1 MiB is a lot for the stack; the calls run one after another and can share
    // it.
    static char buf[1 << 20];
    // npos is the largest size_t, so the loop goes on until the header has told the real total.
    size_t got = 0, total = std::string::npos;
    while (got < total) {
      ssize_t n = ::read(end->get(), buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (total == std::string::npos) {
        // Only the header is wanted here, so at most 4096 bytes of a read are kept, while got
        // counts them all. A header split over several reads is pieced together, as head grows
        // until its end is found.
        head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
        size_t endOfHead = head.find("\r\n\r\n");
        size_t len = head.find("Content-Length: ");
        // The length must stand before the blank line, so the same words in the body are not taken
        // for the header.
        if (endOfHead != std::string::npos && len != std::string::npos && len < endOfHead) {
          // 4 is the blank line's length and 16 that of the field name with its blank. If the
          // blank line starts at byte 90 and the body has 10485760 bytes, the total is 90 + 4 +
          // 10485760 = 10485854.
          total = endOfHead + 4 + std::stoul(head.substr(len + 16));
        }
      }
    }
    return ms(Clock::now() - start);
  };
  std::vector<double> channel, curl;
  // At least five rounds, even with --runs 1.
  for (int i = 0; i < std::max(runs, 5); ++i) {
    channel.push_back(fetchOnce());
    // curl's time includes starting its process, while the channel is already open when its
    // request is sent.
    curl.push_back(timeRun("/usr/bin/curl", {"-s", "-o", "/dev/null", url}));
  }
  bench::print({"10 MB asset through the fetch channel, p50", p50(channel), "ms", "curl", p50(curl)});
  (*server)->close();
  // Closing the server first lets serve return; without that this join would wait forever.
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
