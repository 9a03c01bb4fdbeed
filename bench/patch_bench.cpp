// Codex patch application and request rewriting:
//  - one hunk against a 100k-line file (hunk near the end), beside `git apply` and GNU
//    `patch` applying the equivalent unified diff to the same file;
//  - RewriteRequestBodyFor on a 10 MB body without trigger bytes, and with one aborted
//    apply_patch output to replace, beside `jq -c .` of the same body.
// Wall time, median of the runs.
//
//   patch_bench [--runs N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "bench/lib/bench_line.h"
#include "sourcecontrol/harness_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/patch_grammar.h"
#include "sourcecontrol/patch_interceptor.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string dir = (fs::temp_directory_path() / "patch-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  kavrino::base::env::set("TMPDIR", dir);

  // A 100k-line file whose hunk sits near the end.
  const int n = 100000;
  std::string content;
  for (int i = 0; i < n; ++i) content += "  local value" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ")\n";
  auto line = [](int i) { return "  local value" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ")"; };
  const int at = n - 10;
  kavrino::sourcecontrol::codexPatchHunk hunk;
  hunk.Lines = {" " + line(at - 3), " " + line(at - 2), " " + line(at - 1), "-" + line(at), "+  local changed = 1",
                " " + line(at + 1), " " + line(at + 2), " " + line(at + 3)};
  double ours = medianMs(runs, [&] {
    auto r = kavrino::sourcecontrol::applyCodexPatchHunks(content, {hunk}, "big.lua");
    if (!r) std::abort();
  });
  std::string diff = "--- a/big.lua\n+++ b/big.lua\n@@ -" + std::to_string(at - 2) + ",7 +" + std::to_string(at - 2) +
                     ",7 @@\n";
  for (const auto& l : hunk.Lines) diff += l + "\n";
  writeFile(dir + "/big.diff", diff);
  auto tool = [&](const std::string& cmd) {
    return medianMs(runs, [&] {
      writeFile(dir + "/big.lua", content);
      if (std::system(("cd " + dir + " && " + cmd + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "%s failed\n", cmd.c_str());
    });
  };
  double copyOnly = medianMs(runs, [&] { writeFile(dir + "/big.lua", content); });
  double git = tool("git apply --unsafe-paths big.diff") - copyOnly;
  double gnu = tool("patch -s -p1 < big.diff") - copyOnly;
  std::printf("codex patch and request rewriting, wall time, median of %d runs (peers include process start)\n",
              runs);
  bench::print({"hunk on a 100k-line file, median", ours, "ms", "git apply", git});
  bench::print({"hunk on a 100k-line file, median", ours, "ms", "GNU patch", gnu});

  // A 10 MB request body: a long conversation of messages.
  std::string body = R"({"model":"m","input":[)";
  std::string filler(1000, 'x');
  for (int i = 0; body.size() < 10'000'000; ++i) {
    body += R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" + filler + std::to_string(i) +
            R"("}]},)";
  }
  std::string quiet = body + R"({"type":"message","role":"user","content":"done"}]})";
  kavrino::sourcecontrol::codexApplyPatchInterceptor ic;
  ic.SetSessionID("bench");
  // The body is handed over and back without a copy, as the turn proxy does.
  double noTrigger = medianMs(runs, [&] {
    auto r = ic.RewriteRequestBodyFor(std::move(quiet), "", "");
    if (r.second) std::abort();
    quiet = std::move(r.first);
  });

  std::string file = dir + "/kavrino-src/1/src/Workspace/A.server.lua";
  fs::create_directories(fs::path(file).parent_path());
  kavrino::sourcecontrol::ScriptMapping m;
  m.LocalPath = file;
  kavrino::sourcecontrol::upsertScriptMapping("bench", "game.Workspace.A", m);
  kavrino::sourcecontrol::harnessDiffPoster = [](const std::string&, const std::string&,
                                                 const kavrino::sourcecontrol::DiffPost&) -> kavrino::base::Status {
    return {};
  };
  // Each run a new call with its own change (a repeated one would be refused), built
  // before the clock starts.
  std::vector<std::string> bodies;
  for (int i = 0; i < runs; ++i) {
    std::string id = "call_" + std::to_string(i);
    std::string patch = kavrino::base::jsonQuote(
        R"({"input":"*** Begin Patch\n*** Update File: src/Workspace/A.server.lua\n-a\n+b)" + std::to_string(i) +
        R"(\n*** End Patch"})");
    bodies.push_back(body + R"({"type":"function_call","name":"apply_patch","call_id":")" + id +
                     R"(","arguments":)" + patch + R"(},{"type":"function_call_output","call_id":")" + id +
                     R"(","output":"aborted"}]})");
  }
  std::string withRewriteText = bodies.front();
  int call = 0;
  double withRewrite = medianMs(runs, [&] {
    writeFile(file, "a\n");
    auto r = ic.RewriteRequestBodyFor(std::move(bodies[call++]), "", "");
    if (!r.second) std::abort();
  });
  writeFile(dir + "/body.json", withRewriteText);
  double jq = medianMs(runs, [&] { std::system(("jq -c . " + dir + "/body.json >/dev/null").c_str()); });
  bench::print({"RewriteRequestBodyFor, 10 MB body, no trigger, median", noTrigger, "ms", "jq -c .", jq});
  bench::print({"RewriteRequestBodyFor, 10 MB body, one rewrite, median", withRewrite, "ms", "jq -c .", jq});
  fs::remove_all(dir);
  return 0;
}
