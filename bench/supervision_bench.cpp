// Measures the Codex supervision pieces on the paths where their cost is felt:
//   - codexSpendCheckpointModeFor while the site stalls (10 s): the call must not wait,
//     neither for the site nor for the fetch's thread to start,
//   - sanitizeCodexEngineErrorForLog on a 1 MiB engine line, beside GNU sed -E with the
//     same six masks on the same line,
//   - the credits model catalog write,
//   - a killed agent child (a shell with a background grandchild) confirmed gone through
//     its process handle, beside a shell `kill -KILL -<pgid>` of the same tree.
// Usage: supervision_bench [--rounds N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/timer.h"
#include "bench/lib/bench_line.h"
#include "claude/engine_stop.h"
#include "codex/supervision/credits_provider.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/site_api.h"
#include "mcp/host_settings.h"
#include "mcp/service_origin.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// A 1 MiB engine error line with paths, quoted values and a config position in it.
std::string engineLine() {
  std::string chunk =
      "error: failed at /home/user/projects/game/src/Server Scripts/main.lua (\"quoted value\") 'x' `cmd` "
      "C:\\Users\\me\\AppData\\Local\\Kavrino\\logs\\run.log \\\\srv\\share\\dir name\\f.txt ratio 1/2; ";
  std::string out;
  while (out.size() < (1 << 20)) out += chunk;
  out.resize(1 << 20);
  return out;
}

// The six masks as GNU sed -E programs (sed has no \s inside brackets: spelled out).
const char* kSedScript =
    "s/`[^`]*`/`<value>`/g\n"
    "s/\"[^\"]*\"/\"<value>\"/g\n"
    "s/'[^'\\n]*'/'<value>'/g\n"
    "s/(\\\\\\\\\\?\\\\)?[A-Za-z]:[/\\\\][^] \\t\"'`:,;()<>|[]*( [^] \\t\"'`:,;()<>|[/\\\\]*[/\\\\][^] \\t\"'`:,;()<>|[]*)*/<path>/g\n"
    "s/\\\\\\\\[^] \\t\"'`:,;()<>|[\\\\]+\\\\[^] \\t\"'`:,;()<>|[]*( [^] \\t\"'`:,;()<>|[/\\\\]*\\\\[^] \\t\"'`:,;()<>|[]*)*/<path>/g\n"
    "s/(^|[ \\t\"'(=[,:])~?\\/[^] \\t\"'`:,;()<>|[]*( [^] \\t\"'`:,;()<>|[/]*\\/[^] \\t\"'`:,;()<>|[]*)*/\\1<path>/g\n";

void benchModeStall() {
  base::env::set("KAVRINO_SPEND_CHECKPOINT_MODE", "");
  // As in the server, whose Main turns the service host failover on, with the service
  // hosts on names that never resolve: nothing here may reach the real service, and a
  // health probe on the calling thread would show up in the figures.
  mcp::setServiceHostFailoverEnabled(true);
  base::env::set("KAVRINO_SERVICE_URL", "https://kavrino-bench.invalid");
  base::env::set("KAVRINO_SERVICE_FALLBACK_HOST", "kavrino-bench-fallback.invalid");
  static base::OneShotEvent fetchRunning;  // the fetch's thread outlives this function
  codex::supervision::codexSpendModeSiteFetch = [](const std::string&) -> std::optional<std::string> {
    fetchRunning.fire();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return "enforce";
  };
  // The server's timer task runs from start-up on (the start-up housekeeping schedules its
  // delayed MCP config sweep there), long before a turn can ask for the mode; here it is
  // started the same way before the timing, so its own start is not counted.
  base::OneShotEvent timerRunning;
  base::scheduleAt(Clock::now(), [&timerRunning] { timerRunning.fire(); });
  timerRunning.wait();
  // A turn resolves the key's site base for its first-output switch just before it asks
  // for the mode, so that code has run (its health probes fail here at the name lookup).
  (void)mcp::codexSpendCheckpointSiteAPIBase("kavrino_bench_key");
  std::vector<double> times;
  times.reserve(20000);
  long firstFaults = 0;
  for (int i = 0; i < 20000; ++i) {
    struct rusage before {};
    if (i == 0) getrusage(RUSAGE_THREAD, &before);
    auto t0 = Clock::now();
    (void)codex::supervision::codexSpendCheckpointModeFor("kavrino_bench_key");
    times.push_back(us(Clock::now() - t0));
    if (i == 0) {
      struct rusage after {};
      getrusage(RUSAGE_THREAD, &after);
      firstFaults = after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt;
    }
    // The first call hands the fetch over and is timed in full. The thread start it asked
    // for then runs on the timer task, which on the bench's two cores often shares this
    // loop's core: the later calls wait until the fetch runs, so that they are not
    // charged with the start of a thread they did not ask for.
    if (i == 0) fetchRunning.wait();
  }
  // The limit holds for every call, so it is the target of each statistic.
  auto s = stats(times);
  const std::string what = "codexSpendCheckpointModeFor, site stalls 10 s, ";
  bench::print({what + "p50", s.p50, "us", "", 0, 50});
  bench::print({what + "p99", s.p99, "us", "", 0, 50});
  bench::print({what + "max", s.max, "us", "", 0, 50});
  bench::print({what + "first call", times[0], "us", "", 0, 0});
  bench::print({what + "first call, page faults", static_cast<double>(firstFaults), "faults", "", 0, 0});
}

void benchSanitiser(const std::filesystem::path& dir) {
  std::string line = engineLine();
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto out = codex::supervision::sanitizeCodexEngineErrorForLog(line);
    times.push_back(ms(Clock::now() - t0));
    if (out.empty()) std::abort();
  }
  auto s = stats(times);
  std::ofstream(dir / "line.txt") << line << "\n";
  std::ofstream(dir / "masks.sed") << kSedScript;
  std::string cmd = "sed -E -f '" + (dir / "masks.sed").string() + "' '" + (dir / "line.txt").string() + "' > /dev/null";
  std::vector<double> sedTimes;
  bool sedOk = true;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::printf("sed failed\n");
      sedOk = false;
    }
    sedTimes.push_back(ms(Clock::now() - t0));
  }
  auto ss = stats(sedTimes);
  // A failed sed run is no figure for the peer.
  bench::print({"sanitizeCodexEngineErrorForLog 1 MiB, p50", s.p50, "ms", sedOk ? "sed -E same masks" : "", ss.p50, 20,
                false, true});
  bench::print({"sanitizeCodexEngineErrorForLog 1 MiB, max", s.max, "ms", "", 0, 20});
}

void benchCatalog(const std::filesystem::path& dir) {
  base::env::set("TMPDIR", dir.string());
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    std::string p = codex::supervision::writeCodexKavrinoCreditsModelCatalog();
    times.push_back(ms(Clock::now() - t0));
    std::filesystem::remove(p);
  }
  auto s = stats(times);
  bench::print({"credits model catalog write, p50", s.p50, "ms", "", 0, 2});
  bench::print({"credits model catalog write, p99", s.p99, "ms", "", 0, 2});
}

base::ProcessPtr tree() {
  base::SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", "sleep 300 & echo up; wait"};
  o.stdinMode = base::Stdio::Null;
  auto p = base::Process::spawn(o);
  if (!p) std::abort();
  base::LineReader r((*p)->takeStdout());
  std::string line;
  (void)r.next(line);
  return *p;
}

void benchKill(int rounds) {
  std::vector<double> ours, shell;
  for (int i = 0; i < rounds; ++i) {
    auto p = tree();
    auto t0 = Clock::now();
    (void)claude::killProcessTreeOnce(p, "BENCH");
    (void)p->wait();
    ours.push_back(ms(Clock::now() - t0));

    auto q = tree();
    std::string cmd = "kill -KILL -" + std::to_string(q->pgid());
    t0 = Clock::now();
    (void)std::system(cmd.c_str());
    (void)q->wait();
    shell.push_back(ms(Clock::now() - t0));
  }
  auto a = stats(ours), b = stats(shell);
  bench::print(
      {"kill agent tree and confirm gone, p50", a.p50, "ms", "shell kill -KILL -pgid", b.p50, 100, false, true});
  bench::print({"kill agent tree and confirm gone, max", a.max, "ms", "", 0, 100});
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  char tmpl[] = "/tmp/kavrino-supervision-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  benchSanitiser(dir);
  benchCatalog(dir);
  benchKill(rounds);
  benchModeStall();
  std::filesystem::remove_all(dir);
  // The stalled site fetch is still sleeping on its own task: leave without waiting.
  std::fflush(stdout);
  std::_Exit(0);
}
