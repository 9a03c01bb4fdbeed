// Measures the credits pieces on the paths where their cost is felt:
//   - the compaction restorer's Prepare on a 32 MiB request body with a 4 MiB tools array
//     (an ordinary request: the tools are copied once), beside nlohmann::json::parse of the
//     same bytes, and `jq -c '.tools|length'` on the same body as the outside peer;
//   - the restore itself (a compaction request spliced from the stored tools);
//   - the spend checkpoint's request feed, alone and from 64 threads at once (every count
//     must arrive).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/bench_line.h"
#include "bench/lib/gbench_line.h"
#include "codex/supervision/compaction_tools.h"
#include "codex/supervision/spend_checkpoint.h"

using namespace kavrino::codex::supervision;

namespace {

// A model request: 4 MiB of tools, then input items up to about 32 MiB.
std::string requestBody(bool compaction) {
  std::string tools = "[";
  for (int i = 0; tools.size() < 4 * 1024 * 1024 - 512; ++i) {
    if (i > 0) tools += ',';
    tools += R"({"type":"function","name":"tool_)" + std::to_string(i) +
             R"(","description":"Reads [things] {like} \"this\" and that.","parameters":{"type":"object"}})";
  }
  tools += "]";
  std::string input = "[";
  const std::string item = R"({"role":"user","content":[{"type":"input_text","text":")" + std::string(4000, 'x') +
                           R"("}]})";
  while (input.size() < 28 * 1024 * 1024) {
    if (input.size() > 1) input += ',';
    input += item;
  }
  if (compaction) input += R"(,{"role":"user","content":")" + std::string(kCodexCompactionMarker) + R"("})";
  input += "]";
  std::string body = R"({"model":"gpt-x","prompt_cache_key":"pk","instructions":"be brief",)";
  if (!compaction) body += R"("tools":)" + tools + ",";
  body += R"("parallel_tool_calls":true,"input":)" + input + R"(,"stream":true})";
  return body;
}

const std::string& ordinaryBody() {
  static const std::string b = requestBody(false);
  return b;
}

const std::string& compactionBody() {
  static const std::string b = requestBody(true);
  return b;
}

void BM_PrepareOrdinary(benchmark::State& state) {
  codexCompactionTools tools;
  (void)ordinaryBody();  // built before the clock starts
  for (auto _ : state) {
    auto p = tools.Prepare(ordinaryBody());
    if (!p.snapshot) state.SkipWithError("no snapshot");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ordinaryBody().size()));
}
BENCHMARK(BM_PrepareOrdinary)->Unit(benchmark::kMillisecond);

void BM_PrepareCompactionRestore(benchmark::State& state) {
  codexCompactionTools tools;
  tools.Commit(tools.Prepare(ordinaryBody()).snapshot);
  (void)compactionBody();
  for (auto _ : state) {
    auto p = tools.Prepare(compactionBody());
    if (!p.restored) state.SkipWithError("not restored");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(compactionBody().size()));
}
BENCHMARK(BM_PrepareCompactionRestore)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  (void)ordinaryBody();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(ordinaryBody());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ordinaryBody().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

std::shared_ptr<codexSpendCheckpoint> sharedCheckpoint() {
  static auto cp = [] {
    auto c = std::make_shared<codexSpendCheckpoint>("chat", "key", "chat:1", "m", "p", "enforce");
    c->setParentThread("parent");
    return c;
  }();
  return cp;
}

void BM_SpendFeed(benchmark::State& state) {
  auto cp = sharedCheckpoint();
  for (auto _ : state) cp->noteRequest("parent");
}
BENCHMARK(BM_SpendFeed)->Threads(1)->Threads(64)->UseRealTime();

// 64 threads each noting 10,000 requests: every one must be counted.
void checkNoLostCounts() {
  auto cp = std::make_shared<codexSpendCheckpoint>("chat", "key", "chat:1", "m", "p", "enforce");
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) cp->noteRequest(i % 2 ? "parent" : "child");
    });
  }
  for (auto& t : threads) t.join();
  bench::print({"spend feed, 64 threads x 10,000 requests, counted", static_cast<double>(cp->snapshot().allRequests),
                "requests", "", 0, 640000, true});
}

// `jq -c '.tools|length'` on the same body, whole process, in ms; negative when jq fails.
double jqPeerMs() {
  std::string dir = (std::filesystem::temp_directory_path() / "kavrino-credits-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return -1;
  const auto path = std::filesystem::path(dir) / "body.json";
  std::ofstream(path, std::ios::binary) << ordinaryBody();
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "jq -c '.tools|length' " + path.string() + " > /dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(dir);
  if (rc != 0) {
    std::printf("jq not available (exit %d): Prepare without its outside peer\n", rc);
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("credits: compaction restorer and spend checkpoint (Google Benchmark, wall time per call)\n");
  std::vector<bench::GbenchPeer> preparePeers = {{"nlohmann parse", "BM_NlohmannParse"}};
  // Measured before the benchmarks so that its figure can stand beside Prepare's line.
  if (double jq = jqPeerMs(); jq >= 0) preparePeers.push_back({"jq -c '.tools|length'", "", jq});
  const int rc = bench::runGoogleBenchmarks(
      argc, argv,
      {.labels = {{"BM_PrepareOrdinary", "Prepare, 32 MiB request with 4 MiB tools"},
                  {"BM_PrepareCompactionRestore", "Prepare, compaction request restored"},
                  {"BM_SpendFeed/real_time/threads:1", "spend feed noteRequest, 1 thread"},
                  {"BM_SpendFeed/real_time/threads:64", "spend feed noteRequest, 64 threads"}},
       .peers = {{"BM_PrepareOrdinary", preparePeers}}});
  checkNoLostCounts();
  return rc;
}
