// Cost of supervising a Codex turn: per notification (stream diagnostics, the progress and
// work classifiers, the open tool tracker, the degeneration fingerprint of completed
// items) beside parsing the same lines; one watchdog tick; and recovering a turn's ending
// from a 200 MiB rollout beside `tail -c 8388608 | jq` (the cut first line dropped, else jq
// stops at it).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bench/lib/bench_line.h"
#include "codex/supervision/degeneration_guard.h"
#include "codex/supervision/open_tools.h"
#include "codex/supervision/stall_reconcile.h"
#include "codex/supervision/stream_diagnostics.h"
#include "codex/supervision/stream_rules.h"
#include "codex/watchdogs.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

// The shapes a real Codex turn streams, in a typical mix.
std::vector<std::string> notificationLines(int n) {
  std::vector<std::string> out;
  // One round adds ten lines: a start, six message deltas, an output delta, a completion and a
  // token update. The size is tested only between rounds, so the last round can run past n. With n
  // = 25 the third round brings the list to 30, and the resize cuts it back.
  for (int i = 0; out.size() < static_cast<size_t>(n); ++i) {
    const std::string id = std::to_string(i);
    // The start and the completion of a round carry the same item id, c0 in the first round, so
    // each start of a full round is closed before the next one opens.
    out.push_back(R"({"method":"item/started","params":{"threadId":"th","turnId":"tu","item":{"type":"commandExecution","id":"c)" + id + R"(","command":"/bin/bash -lc 'rg -n foo src'","status":"inProgress"}}})");
    for (int d = 0; d < 6; ++d) {
      out.push_back(R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"tu","itemId":"m)" + id + R"(","delta":"word "}})");
    }
    out.push_back(R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th","turnId":"tu","itemId":"c)" + id + R"(","delta":"src/a.lua:3: foo"}})");
    out.push_back(R"({"method":"item/completed","params":{"threadId":"th","turnId":"tu","item":{"type":"commandExecution","id":"c)" + id + R"(","command":"/bin/bash -lc 'rg -n foo src'","status":"completed","exitCode":0,"aggregatedOutput":"src/a.lua:3: foo"}}})");
    out.push_back(R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"tu","tokenUsage":{"total":{"totalTokens":1234}}}})");
  }
  out.resize(n);
  return out;
}

// Takes its own copy, so sorting leaves the caller's samples in order. For an even count it
// returns the upper of the two middle values: 10,000 samples give index 5,000. v must hold at
// least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so the difference of two readings shows only growth beyond the earlier peak.
long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  const auto lines = notificationLines(10000);
  std::vector<base::Json> parsed;
  std::vector<double> parseNs, superviseNs;
  for (const auto& l : lines) {
    auto t0 = Clock::now();
    // The parsed values are kept for the next loop, so supervision is timed without any parsing.
    // The timed span also covers the append; the few appends that make the vector grow hardly move
    // a median.
    parsed.push_back(base::Json::parse(l));
    parseNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  // One set of objects sees the whole stream, so state gathered from earlier notifications is part
  // of the cost measured for later ones.
  codex::supervision::codexStreamDiagnostics diag;
  codex::supervision::codexOpenToolTracker tools;
  codex::supervision::codexDegenerationGuard guard;
  int advancing = 0;
  for (const auto& n : parsed) {
    auto t0 = Clock::now();
    // Looking up a key on a const Json requires the key to exist. Every generated line has both
    // method and params; a new line shape must have them too. The reference avoids charging a
    // string copy to supervision.
    const std::string& method = n["method"].get_ref<const std::string&>();
    const base::Json& params = n["params"];
    diag.observe(t0, method, params, "parent");
    advancing += codex::supervision::codexNotificationAdvancesTurn(method, params, "parent", "tu");
    advancing += codex::supervision::codexNotificationIsWork(method, params);
    tools.observe(method, "th", params);
    if (method == "item/started") tools.started("th", params["item"]["id"].get<std::string>(), params["item"]);
    if (method == "item/completed") {
      tools.completed(params["item"]["id"].get<std::string>());
      (void)guard.observeCompletedItem(params["item"]);
    }
    superviseNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  // Used, so that the classifier calls are not optimised away.
  asm volatile("" : : "g"(advancing) : "memory");
  std::printf("codex turn supervision, %zu notifications of a typical mix\n", lines.size());
  bench::print({"supervision per notification, median", median(superviseNs) / 1000, "us", "JSON parse of the line",
                median(parseNs) / 1000});

  // Gives each of the ten child threads one open tool, so the lookups by thread in the tick loop
  // have something to find.
  for (int i = 0; i < 10; ++i) tools.started("child" + std::to_string(i), "k" + std::to_string(i), base::Json{{"type", "mcpToolCall"}});
  std::vector<double> tickNs;
  codex::codexWatchdogState st;
  // All four times start at the present, so the ticks run with no silence behind them. The loop
  // reports on stderr if dead air expires all the same.
  st.lastEvent = st.lastProgress = st.lastWork = st.lastParentActivity = Clock::now();
  st.hasInitialTurn = true;
  for (int i = 0; i < 10000; ++i) {
    auto t0 = Clock::now();
    // The timed tick includes gathering its input: the open items of the whole tracker and one
    // lookup for each child thread, besides the decision itself.
    st.openItems = tools.open();
    for (int c = 0; c < 10; ++c) (void)tools.openOn("child" + std::to_string(c));
    auto d = codex::codexWatchdogTick(st, t0);
    tickNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    if (d.deadAir.expired) std::fprintf(stderr, "unexpected dead-air expiry\n");
  }
  bench::print({"watchdog tick, 10 child threads, median", median(tickNs) / 1000, "us"});

  // A 200 MiB rollout whose turn ends in its last lines.
  auto dir = std::filesystem::temp_directory_path() / ("kavrino-rollout-bench-" + std::to_string(getpid()));
  // The process id in the name keeps the files of simultaneous runs apart.
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "rollout-bench-th.jsonl").string();
  {
    // The stream lives in its own block so that it is flushed and closed before recovery and tail
    // read the file.
    std::ofstream f(path);
    f << R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":"th"}})" << "\n";
    // A filler line is about 1,000 bytes, so roughly 209,000 of them make up the 200 MiB, and the
    // last 8 MiB hold some 8,400.
    const std::string filler = R"({"timestamp":"2026-01-01T00:00:00Z","type":"response_item","payload":{"type":"message","content":")" + std::string(900, 'x') + "\"}}\n";
    while (f.tellp() < (200ll << 20)) f << filler;
    // The turn's start, final answer and completion share the turn id that completedTurn is asked
    // for, and lie within the last few hundred bytes of the file.
    f << R"({"timestamp":"2026-01-01T00:00:01Z","type":"event_msg","payload":{"type":"task_started","turn_id":"tu"}})" << "\n";
    f << R"({"timestamp":"2026-01-01T00:00:02Z","type":"event_msg","payload":{"type":"item_completed","thread_id":"th","turn_id":"tu","item":{"type":"AgentMessage","phase":"final_answer","content":[{"type":"Text","text":"Done."}]}}})" << "\n";
    f << R"({"timestamp":"2026-01-01T00:00:03Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"tu","last_agent_message":"Done."}})" << "\n";
  }
  const long rssBefore = maxRSSKiB();
  // The time given is 2026-01-01T00:00:00Z, the timestamp of the session line; the turn's own
  // lines follow one to three seconds later.
  codex::supervision::codexRolloutRecovery rec{path, std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  auto t0 = Clock::now();
  base::Json turn = rec.completedTurn("th", "tu");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const long rssGrowth = maxRSSKiB() - rssBefore;
  // The shell returns the status of the last command in a pipeline, so rc tells whether jq
  // succeeded, not whether either tail did.
  const std::string cmd = "tail -c 8388608 '" + path + "' | tail -n +2 | jq -c 'select(.type==\"event_msg\")' > /dev/null";
  t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  const double peerMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Recovery reads the first line within 1 MiB and the last 8 MiB.
  std::printf("recovery of a turn's ending from a 200 MiB rollout: %s\n",
              turn.is_null() ? "NOT FOUND" : "found");
  if (rc == 0) {
    bench::print({"recovery, 200 MiB rollout, one run", ms, "ms", "tail -c 8 MiB, then jq", peerMs});
  } else {
    std::printf("tail, then jq failed (exit %d): recovery without its peer\n", rc);
    bench::print({"recovery, 200 MiB rollout, one run", ms, "ms"});
  }
  bench::print({"recovery, 200 MiB rollout, peak RSS growth", static_cast<double>(rssGrowth), "KiB"});
  std::filesystem::remove_all(dir);
  return 0;
}
