// Google Benchmark's runs printed as the shared result line (bench/lib/bench_line.h) in
// place of its console table. Google Benchmark still chooses the iterations and measures;
// only the printing changes. Call it from main instead of BENCHMARK_MAIN():
//
//   int main(int argc, char** argv) {
//     return bench::runGoogleBenchmarks(argc, argv, {.targets = {{"BM_Parse/1000", 10}}});
//   }
//
// Every run gives one line (one per peer when it has peers):
//   what  the case (its label, else the run's name as Google Benchmark prints it, such as
//         "BM_Feed/real_time/threads:64") and the statistic: "mean" for a run (total time
//         over iterations), "median of 5 runs" and so on for --benchmark_repetitions;
//   ours  real (wall-clock) time per iteration, in the unit the benchmark sets with
//         ->Unit() (Google Benchmark's default, ns, otherwise).
// Its counters follow, one line each: SetBytesProcessed as "throughput" in MiB/s,
// SetItemsProcessed as items/s, any other counter under its own name in the unit that
// counterUnits gives it ("/s" for a rate without one). Rates are Google Benchmark's own:
// per CPU second unless the benchmark uses UseRealTime.
//
// The option tables are keyed by the run's name without an aggregate suffix (what
// --benchmark_list_tests prints); each is optional:
//   targets       run -> upper bound on its time per iteration, in the run's unit; none
//                 by default, never on a spread. With a peer it still applies to ours.
//   labels        run -> the case's name on its lines.
//   peers         run -> the same work done by others, one line each: another run of this
//                 binary (`run`; that run then gets no line of its own, and its counters
//                 are the peer's for the counter lines) or a figure measured outside Google
//                 Benchmark (`value`, in the run's time unit). A spread (stddev, cv)
//                 gets no peer.
//   counterUnits  counter name -> unit on its line.
//   out           where the lines go (standard output).
// A run that fails (SkipWithError) gets one line saying so instead of figures. Complexity
// fits (BigO, RMS) are not printed. Google Benchmark's flags (--benchmark_filter,
// --benchmark_repetitions, --benchmark_out ...) work as usual; the exit code is 0 however
// the figures came out, like every bench.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/lib/bench_line.h"

namespace bench {

struct GbenchPeer {
  std::string name;  // the peer as the line shows it
  std::string run;   // a run of this binary doing the same work, or empty ...
  double value = 0;  // ... for a figure measured outside, in the run's time unit
};

struct GbenchOptions {
  std::map<std::string, double> targets{};
  std::map<std::string, std::string> labels{};
  std::map<std::string, std::vector<GbenchPeer>> peers{};
  std::map<std::string, std::string> counterUnits{};
  FILE* out = stdout;
};

namespace gbench_detail {

class LineReporter : public benchmark::BenchmarkReporter {
 public:
  explicit LineReporter(const GbenchOptions& options) : options_(options) {
    for (const auto& [run, peers] : options_.peers)
      for (const auto& p : peers)
        if (!p.run.empty()) peerRuns_.insert(p.run);
  }

  bool ReportContext(const Context&) override { return true; }

  // A run waits until every run it is compared with has been measured, and the runs after
  // it wait behind it, so the lines keep the order Google Benchmark ran them in.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.report_big_o || r.report_rms) continue;
      seen_[key(r, r.run_name.str())] = r;
      if (!peerRuns_.count(r.run_name.str())) pending_.push_back(r);
    }
    flush(false);
  }

  void Finalize() override { flush(true); }

 private:
  // Runs and their peers are matched on the same statistic of the same repetition.
  static std::string key(const Run& r, const std::string& name) {
    return name + "|" + r.aggregate_name + "|" + std::to_string(r.repetition_index);
  }

  const Run* peerRun(const Run& r, const GbenchPeer& p) const {
    auto it = seen_.find(key(r, p.run));
    return it == seen_.end() ? nullptr : &it->second;
  }

  void flush(bool final) {
    size_t done = 0;
    for (; done < pending_.size(); ++done) {
      const Run& r = pending_[done];
      bool ready = true;
      if (auto it = options_.peers.find(r.run_name.str()); it != options_.peers.end() && !final)
        for (const auto& p : it->second)
          if (!p.run.empty() && !peerRun(r, p)) ready = false;
      if (!ready) break;
      print(r);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(done));
  }

  static std::string statistic(const Run& r) {
    if (r.run_type == Run::RT_Aggregate)
      return r.aggregate_name + " of " + std::to_string(r.repetitions) + " runs";
    if (r.repetitions > 1)
      return "mean, run " + std::to_string(r.repetition_index + 1) + " of " + std::to_string(r.repetitions);
    return "mean";
  }

  struct Figure {
    double value = 0;
    std::string unit;
  };

  static Figure time(const Run& r) {
    if (r.run_type == Run::RT_Aggregate && r.aggregate_unit == benchmark::kPercentage)
      return {100.0 * r.real_accumulated_time, "%"};
    return {r.GetAdjustedRealTime(), benchmark::GetTimeUnitString(r.time_unit)};
  }

  Figure counter(const std::string& name, const benchmark::Counter& c, std::string& title) const {
    if (name == "bytes_per_second") {
      title = "throughput";
      return {c.value / (1024.0 * 1024.0), "MiB/s"};
    }
    title = name;
    if (name == "items_per_second") return {c.value, "items/s"};
    auto u = options_.counterUnits.find(name);
    if (u != options_.counterUnits.end()) return {c.value, u->second};
    return {c.value, (c.flags & benchmark::Counter::kIsRate) ? "/s" : ""};
  }

  void print(const Run& r) const {
    const std::string name = r.run_name.str();
    auto label = options_.labels.find(name);
    const std::string what = (label == options_.labels.end() ? name : label->second) + ", " + statistic(r);
    if (r.error_occurred) {
      std::fprintf(options_.out, "%s: failed: %s\n", what.c_str(), r.error_message.c_str());
      std::fflush(options_.out);
      return;
    }
    const bool percentage = r.run_type == Run::RT_Aggregate && r.aggregate_unit == benchmark::kPercentage;
    // A spread (stddev, cv) is not held to a bound meant for the time itself.
    const bool spread = r.aggregate_name == "stddev" || percentage;
    double target = 0;
    if (auto t = options_.targets.find(name); t != options_.targets.end() && !spread) target = t->second;

    const Figure ours = time(r);
    // Peers stand beside a time or a rate, not beside its spread.
    std::vector<GbenchPeer> peers;
    if (auto it = options_.peers.find(name); it != options_.peers.end() && !spread) peers = it->second;
    if (peers.empty()) {
      bench::print({what, ours.value, ours.unit, "", 0, target}, options_.out);
    }
    for (const auto& p : peers) {
      double value = p.value;
      if (!p.run.empty()) {
        const Run* other = peerRun(r, p);
        if (other == nullptr || other->error_occurred) {
          std::fprintf(options_.out, "%s: peer %s %s\n", what.c_str(), p.name.c_str(),
                       other ? ("failed: " + other->error_message).c_str() : "did not run");
          bench::print({what, ours.value, ours.unit, "", 0, target}, options_.out);
          continue;
        }
        value = time(*other).value;
      }
      bench::print({what, ours.value, ours.unit, p.name, value, target, false, true}, options_.out);
    }
    if (percentage) return;

    const std::string base = label == options_.labels.end() ? name : label->second;
    for (const auto& [counterName, c] : r.counters) {
      std::string title;
      const Figure f = counter(counterName, c, title);
      std::string counterWhat = base + ", " + title;
      if (r.run_type == Run::RT_Aggregate)
        counterWhat += ", " + statistic(r);
      else if (r.repetitions > 1)
        counterWhat += ", run " + std::to_string(r.repetition_index + 1) + " of " + std::to_string(r.repetitions);
      bool printed = false;
      for (const auto& p : peers) {
        if (p.run.empty()) continue;
        const Run* other = peerRun(r, p);
        if (other == nullptr || other->error_occurred) continue;
        auto oc = other->counters.find(counterName);
        if (oc == other->counters.end()) continue;
        std::string ignored;
        bench::print({counterWhat, f.value, f.unit, p.name, counter(counterName, oc->second, ignored).value},
                     options_.out);
        printed = true;
      }
      if (!printed) bench::print({counterWhat, f.value, f.unit}, options_.out);
    }
  }

  const GbenchOptions& options_;
  std::set<std::string> peerRuns_;      // runs measured only as another run's peer
  std::map<std::string, Run> seen_;     // every run so far, by key()
  std::vector<Run> pending_;            // runs not yet printed, in the order they ran
};

}  // namespace gbench_detail

// Runs the benchmarks registered in this binary (honouring Google Benchmark's flags) and
// prints their lines; returns the exit code for main.
inline int runGoogleBenchmarks(int argc, char** argv, const GbenchOptions& options = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gbench_detail::LineReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
