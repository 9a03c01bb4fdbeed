// Throughput and latency of the persistent Claude output reader.
//
//   claude_readers_bench            runs both measurements and prints the figures
//   claude_readers_bench --writer N SIZE INTERVAL_US
//                                   (internal) writes N assistant events of SIZE bytes,
//                                   each stamped with CLOCK_MONOTONIC, INTERVAL_US apart
//
// Throughput: a recorded stream-json file is replayed by /bin/cat as the child and read
// through outputScannerForProcess to the interpreter seam. Latency: a child writes
// stamped lines; the time from its write to the interpreter callback is measured (the
// clock is the same system-wide monotonic clock on both sides).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>  // the full JSON type; library headers see only its declaration

#include "base/process.h"
#include "bench/lib/bench_line.h"
#include "claude/driver_hooks.h"
#include "claude/stream_readers.h"
#include "session/session.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string assistantLine(size_t size, int64_t stamp) {
  std::string head = R"({"type":"assistant","uuid":"u","ts":)" + std::to_string(stamp) +
                     R"(,"message":{"content":[{"type":"text","text":")";
  std::string tail = R"("}]}})";
  size_t fill = size > head.size() + tail.size() ? size - head.size() - tail.size() : 1;
  return head + std::string(fill, 'x') + tail;
}

int writer(int n, size_t size, int intervalUs) {
  for (int i = 0; i < n; ++i) {
    std::string l = assistantLine(size, monoNs()) + "\n";
    base::writeAllFd(1, l);
    if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
  }
  return 0;
}

// Runs the output reader over the child's output on this thread, the way a launch does.
void readChild(const session::ClaudeSessionPtr& s, const base::ProcessPtr& child) {
  uint64_t gen;
  {
    std::lock_guard lock(s->mu);
    gen = ++s->persistentProcessGeneration;
    s->persistentCmd = child;
    s->persistentRunning = true;
  }
  {
    std::lock_guard lock(s->callbackMu);
    s->currentPromptID = 1;
    s->currentCallback = [](desktopwire::StreamMessage) {};
    s->currentCallbackProcessGeneration = gen;
  }
  claude::outputScannerForProcess(s, child->takeStdout(), child, gen);
}

// The peer: Node reading the same file through readline and JSON.parse on every line, MB/s;
// 0 when node is missing.
double nodeReadlineMBps(const std::string& path, size_t totalBytes) {
  const std::string script =
      "const rl=require('readline').createInterface({input:require('fs').createReadStream(process.argv[1])});"
      "let n=0;const t=process.hrtime.bigint();rl.on('line',l=>{JSON.parse(l);n++});"
      "rl.on('close',()=>console.log(Number(process.hrtime.bigint()-t)/1e9));";
  const std::string cmd = "node -e \"" + script + "\" " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double secs = 0;
  if (std::fscanf(p, "%lf", &secs) != 1) secs = 0;
  ::pclose(p);
  return secs > 0 ? totalBytes / 1e6 / secs : 0;
}

void throughput(const std::string& dir, size_t lineSize, size_t totalBytes) {
  std::string path = dir + "/stream.jsonl";
  size_t lines = 0;
  {
    std::ofstream f(path);
    std::string l = assistantLine(lineSize, 0) + "\n";
    for (size_t written = 0; written < totalBytes; written += l.size(), ++lines) f << l;
  }
  std::atomic<size_t> events{0};
  claude::driverHooks().processStreamEventOwned = [&](session::ClaudeSession&, const claude::ClaudeStreamEvent&,
                                                      std::string_view, const session::StreamCallback&,
                                                      claude::PromptStreamState&, int, const std::function<bool()>&) {
    events++;
    return false;
  };
  auto s = session::NewClaudeSession("bench", dir);
  base::SpawnOptions o;
  o.path = "/bin/cat";
  o.args = {path};
  o.stdinMode = base::Stdio::Null;
  o.stderrMode = base::Stdio::Null;
  auto start = Clock::now();
  auto child = base::Process::spawn(o);
  if (!child) std::abort();
  readChild(s, *child);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A reader that drops events would look fast: the figure stands only beside a full count.
  if (events.load() != lines) std::fprintf(stderr, "claude reader delivered %zu of %zu events\n", events.load(), lines);
  const double node = nodeReadlineMBps(path, totalBytes);
  bench::print({"claude reader throughput, " + std::to_string(lineSize) + "-byte lines", totalBytes / 1e6 / secs,
                "MB/s", node > 0 ? "node readline+JSON.parse" : "", node, 0, true},
               stderr);
  ::unlink(path.c_str());
}

std::string sizeText(size_t bytes) {
  if (bytes > 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

void latency(const std::string& self, const std::string& dir, int n, size_t size, int intervalUs) {
  std::vector<int64_t> samples;
  samples.reserve(n);
  claude::driverHooks().processStreamEventOwned = [&](session::ClaudeSession&, const claude::ClaudeStreamEvent&,
                                                      std::string_view raw, const session::StreamCallback&,
                                                      claude::PromptStreamState&, int, const std::function<bool()>&) {
    int64_t now = monoNs();
    auto line = base::parseJson(raw);
    samples.push_back(now - (line && line->is_object() ? line->value("ts", int64_t(0)) : int64_t(0)));
    return false;
  };
  auto s = session::NewClaudeSession("bench", dir);
  base::SpawnOptions o;
  o.path = self;
  o.args = {"--writer", std::to_string(n), std::to_string(size), std::to_string(intervalUs)};
  o.stdinMode = base::Stdio::Null;
  o.stderrMode = base::Stdio::Null;
  auto child = base::Process::spawn(o);
  if (!child) std::abort();
  readChild(s, *child);
  std::sort(samples.begin(), samples.end());
  auto pct = [&](double p) { return samples.empty() ? 0.0 : samples[size_t(p * (samples.size() - 1))] / 1000.0; };
  if (samples.size() != size_t(n)) std::fprintf(stderr, "claude reader delivered %zu of %d lines\n", samples.size(), n);
  const std::string lines = sizeText(size) + " lines every " + std::to_string(intervalUs) + " us";
  bench::print({"claude reader latency p50, " + lines, pct(0.5), "us"}, stderr);
  bench::print({"claude reader latency p99, " + lines, pct(0.99), "us"}, stderr);
  bench::print({"claude reader latency max, " + lines, pct(1.0), "us"}, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--writer")
    return writer(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
  // The reader's per-event progress lines go to standard output, as in the server.
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  char tmpl[] = "/tmp/claude_bench_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  throughput(dir, 1 << 10, 256 << 20);
  throughput(dir, 1 << 20, 512 << 20);
  latency(argv[0], dir, 5000, 1 << 10, 1000);
  latency(argv[0], dir, 200, 1 << 20, 5000);
  ::rmdir(dir.c_str());
  return 0;
}
