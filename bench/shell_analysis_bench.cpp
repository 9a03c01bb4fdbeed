// Shell command analysis of long command lines, as the engines report them: a 100 KB
// command (an apply_patch here-document wrapped in a shell call, with quotes, pipes and
// mirror paths) read for its status hint. Target: at most 1 ms per command.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "bench/lib/gbench_line.h"
#include "feed/local_scripts.h"
#include "feed/shell_analysis.h"
#include "feed/shell_hints.h"
#include "feed/tool_hints.h"

namespace {

using namespace kavrino::feed;

std::string patchCommand(size_t bytes) {
  std::string body;
  int i = 0;
  while (body.size() < bytes) {
    body += "*** Update File: src/ServerScriptService/Module" + std::to_string(i % 40) + ".server.lua\n";
    body += "@@ local function handle" + std::to_string(i) + "(player, amount)\n";
    body += "-  humanoid:TakeDamage(amount) -- \"old\" | 'quoted' \\ path\n";
    body += "+  humanoid:TakeDamage(math.clamp(amount, 0, 100)) -- see desktop/app.tsx and server/x.go\n";
    ++i;
  }
  return "/bin/zsh -lc 'apply_patch <<\"EOF\"\n*** Begin Patch\n" + body + "*** End Patch\nEOF\n' | tee out.log";
}

std::string searchCommand(size_t bytes) {
  std::string cmd = "rg -n -C 2 -g '*.lua' \"TakeDamage\"";
  int i = 0;
  while (cmd.size() < bytes) cmd += " src/ServerScriptService/Folder" + std::to_string(i++) + "/Combat.server.lua";
  return cmd + " | head -50";
}

void BM_CommandHint(benchmark::State& state, std::string cmd) {
  for (auto _ : state) benchmark::DoNotOptimize(codexHumanCommandHint(cmd, false));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cmd.size()));
}

void BM_ShellToolHint(benchmark::State& state, std::string cmd) {
  std::string input = "{\"cmd\":" + kavrino::base::jsonQuote(cmd) + "}";
  for (auto _ : state) benchmark::DoNotOptimize(categorizeToolUse("exec_command", input));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cmd.size()));
}

// What the server does: the input arrives already decoded with the rest of the event.
void BM_ShellToolHintDecoded(benchmark::State& state, std::string cmd) {
  kavrino::base::Json input = {{"cmd", cmd}};
  for (auto _ : state) benchmark::DoNotOptimize(kavrino::feed::decodedToolUseWorkingHintContent("exec_command", input));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cmd.size()));
}

void BM_CommandSummary(benchmark::State& state, std::string cmd) {
  for (auto _ : state) benchmark::DoNotOptimize(codexCommandSummary(cmd));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cmd.size()));
}

// The same with the local script table filled, as it is once source control has written
// the mirror: every searched path is looked up in it (none is found here).
void BM_ShellToolHintWithScriptTable(benchmark::State& state, std::string cmd) {
  for (int i = 0; i < 500; ++i) {
    kavrino::feed::setLocalScriptGamePath("/tmp/kavrino-src/1/src/ReplicatedStorage/Shared" + std::to_string(i) + ".lua",
                                          "game.ReplicatedStorage.Shared" + std::to_string(i));
  }
  BM_ShellToolHint(state, std::move(cmd));
  kavrino::feed::clearLocalScriptGamePaths();
}

constexpr size_t k100KB = 100 * 1024;

BENCHMARK_CAPTURE(BM_CommandHint, patch_100KB, patchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandHint, search_100KB, searchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandSummary, patch_100KB, patchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShellToolHint, patch_100KB, patchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShellToolHint, search_100KB, searchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShellToolHintDecoded, patch_100KB, patchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShellToolHintDecoded, search_100KB, searchCommand(k100KB))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShellToolHintWithScriptTable, search_100KB, searchCommand(k100KB))->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Every case reads one 100 KB command per iteration, so each is held to the budget.
  constexpr double kBudgetMicros = 1000;
  const std::map<std::string, std::string> labels = {
      {"BM_CommandHint/patch_100KB", "command hint, 100 KB patch"},
      {"BM_CommandHint/search_100KB", "command hint, 100 KB search"},
      {"BM_CommandSummary/patch_100KB", "command summary, 100 KB patch"},
      {"BM_ShellToolHint/patch_100KB", "shell tool hint from JSON text, 100 KB patch"},
      {"BM_ShellToolHint/search_100KB", "shell tool hint from JSON text, 100 KB search"},
      {"BM_ShellToolHintDecoded/patch_100KB", "shell tool hint (server path), 100 KB patch"},
      {"BM_ShellToolHintDecoded/search_100KB", "shell tool hint (server path), 100 KB search"},
      {"BM_ShellToolHintWithScriptTable/search_100KB", "shell tool hint, 500 mirror scripts, 100 KB search"},
  };
  std::map<std::string, double> targets;
  for (const auto& [run, label] : labels) targets[run] = kBudgetMicros;
  return bench::runGoogleBenchmarks(argc, argv, {.targets = targets, .labels = labels});
}
