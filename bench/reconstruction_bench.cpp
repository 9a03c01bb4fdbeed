// The reconstruction prompt of a long chat, as the prompt turn builds it when the CLI's
// own conversation cannot be resumed: from a structured history of 1,000 entries (user
// prompts, assistant text, tool calls and their results) and from a flat context of
// 1,000 desktop messages. Target: at most 10 ms per prompt.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/lib/gbench_line.h"
#include "claude/reconstruction.h"
#include "session/history.h"
#include "session/session.h"

namespace {

using namespace kavrino;
using namespace kavrino::claude;
using namespace kavrino::session;

std::string luauText(int i, size_t bytes) {
  std::string out;
  while (out.size() < bytes)
    out += "local part" + std::to_string(i) + " = Instance.new(\"Part\") -- \"caf\xC3\xA9\" sign, anchored\n";
  return out;
}

ClaudeSessionPtr structuredSession(int entries) {
  auto s = NewClaudeSession("bench-chat", "/tmp");
  for (int i = 0; i < entries; ++i) {
    if (i % 2 == 0) {
      s->history->Append(userTextEntry("Build tower number " + std::to_string(i) + " next to the spawn"));
      continue;
    }
    s->history->AddAssistantText(luauText(i, 600));
    s->history->AddToolUse("Write", "toolu_" + std::to_string(i),
                           R"json({"file_path":"src/ServerScriptService/Tower.server.lua","content":"print(1)"})json");
  }
  return s;
}

ClaudeSessionPtr flatSession(int messages) {
  auto s = NewClaudeSession("bench-chat", "/tmp");
  for (int i = 0; i < messages; ++i) {
    if (i % 3 == 0) s->contextMessages.push_back({"user", "Build tower number " + std::to_string(i)});
    else if (i % 3 == 1) s->contextMessages.push_back({"assistant", luauText(i, 600)});
    else s->contextMessages.push_back({"assistant", "[Tool: Write] src/ServerScriptService/Tower.server.lua"});
  }
  s->contextMessages.push_back({"user", "paint every tower red"});
  return s;
}

void BM_StructuredReconstruction(benchmark::State& state) {
  auto s = structuredSession(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string prompt = buildContextPrompt(*s, "paint every tower red");
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StructuredReconstruction)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_FlatReconstruction(benchmark::State& state) {
  auto s = flatSession(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string prompt = buildContextPrompt(*s, "paint every tower red");
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FlatReconstruction)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every build logs one progress line to standard output; those lines go nowhere, and
  // the result lines go to the real standard output.
  int report = ::dup(STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report < 0 || devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return 1;
  FILE* reportOut = ::fdopen(report, "w");
  if (reportOut == nullptr) return 1;
  std::fprintf(reportOut, "reconstruction prompt of a long chat (Google Benchmark, wall time per prompt)\n");
  return bench::runGoogleBenchmarks(
      argc, argv,
      {.targets = {{"BM_StructuredReconstruction/1000", 10}, {"BM_FlatReconstruction/1000", 10}},
       .labels = {{"BM_StructuredReconstruction/1000", "reconstruction, 1,000 structured entries"},
                  {"BM_FlatReconstruction/1000", "reconstruction, 1,000 flat messages"}},
       .counterUnits = {{"prompt_bytes", "bytes"}},
       .out = reportOut});
}
