// Measures the lookups a restored Codex chat pays for:
//   - resolveCodexRolloutPath over 10,000 rollout files in three Codex homes, beside
//     `find <roots> -name 'rollout-*<id>*.jsonl'` on the same tree in the same run
//     (target: at most 1.5 times find),
//   - codexRolloutSizeBytesFast with a remembered path (one stat, no walk),
//   - codexRolloutSizeBytes of a thread whose file was found before (no walk; target: at
//     most a twentieth of the walk), the size every warm turn asks for twice,
//   - recordPromptImages with four 1 MiB images (target: at most 50 ms), beside
//     `sha256sum` of the same bytes.
// Usage: codex_context_bench [--dir FOLDER] [--runs N]
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "bench/lib/bench_line.h"
#include "bench/lib/result_output.h"
#include "codex/context.h"
#include "codex/restore_images.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"
#include "storage/transcripts.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
double medianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(ms(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void runQuiet(const std::string& command) {
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (::fread(buf, 1, sizeof buf, p) > 0) {
    }
    ::pclose(p);
  }
}

std::string meta(const std::string& id) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","model_provider":"openai"}})" "\n";
}

}  // namespace

int main(int argc, char** argv) {
  FILE* out = bench::resultOutput();
  std::string dir = (fs::current_path() / "codex-context-bench").string();
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  fs::remove_all(dir);
  const std::vector<std::string> homes = {dir + "/ch", dir + "/home/.codex", dir + "/win/.codex"};
  base::env::set("CODEX_HOME", homes[0]);
  base::env::set("HOME", dir + "/home");
  base::env::set("USERPROFILE", dir + "/win");
  base::env::set("USER", "codex-context-bench-nobody");
  base::env::set("KAVRINO_USERDATA", dir + "/userdata");

  const int files = 10000;
  std::string target;
  for (int i = 0; i < files; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "0199aaaa-bbbb-7ccc-8ddd-%012d", i);
    const std::string folder = homes[i % 3] + "/sessions/2026/" + std::to_string(1 + (i / 300) % 12) + "/" +
                               std::to_string(1 + i % 28);
    fs::create_directories(folder);
    std::ofstream(folder + "/rollout-2026-01-01T00-00-00-" + id + ".jsonl") << meta(id) << "{}\n";
    if (i == files - 7) target = id;
  }
  std::string roots;
  for (const auto& h : homes) roots += " '" + h + "/sessions'";

  // Warm the page cache for both.
  (void)storage::resolveCodexRolloutPath(target);
  const std::string find = "find" + roots + " -name 'rollout-*" + target + "*.jsonl'";
  runQuiet(find);
  double ours = medianMs(runs, [&] {
    if (!storage::resolveCodexRolloutPath(target)) std::fprintf(stderr, "lookup failed\n");
  });
  double theirs = medianMs(runs, [&] { runQuiet(find); });
  std::fprintf(out, "codex context lookups, wall time, median of %d runs\n", runs);
  bench::print({"resolveCodexRolloutPath, 10,000 files, median", ours, "ms", "find -name", theirs, 1.5}, out);

  auto s = session::NewClaudeSession("bench", dir);
  s->codexRolloutPathThread = target;
  s->codexRolloutPath = storage::resolveCodexRolloutPath(target)->FilePath;
  s->codexFirstOutputSwitch.startup = true;
  double fast = medianMs(runs * 20, [&] { (void)codex::codexRolloutSizeBytesFast(*s, target); });
  double walk = medianMs(runs, [&] { (void)storage::resolveCodexRolloutPath(target); });
  bench::print({"codexRolloutSizeBytesFast, remembered path, median", fast, "ms", "walk without it", walk}, out);
  (void)codex::codexRolloutSizeBytes(target);
  double known = medianMs(runs * 20, [&] {
    if (codex::codexRolloutSizeBytes(target) <= 0) std::fprintf(stderr, "size lookup failed\n");
  });
  bench::print({"codexRolloutSizeBytes, thread found before, median", known, "ms", "walk", walk, 0.05}, out);

  std::vector<desktopwire::PromptImage> images;
  std::string raw;
  for (int i = 0; i < 4; ++i) {
    std::string bytes(1 << 20, static_cast<char>('a' + i));
    for (size_t k = 0; k < bytes.size(); k += 4096) bytes[k] = static_cast<char>(k / 4096 + i);
    raw += bytes;
    images.push_back({"image/png", base::base64Encode(bytes), ""});
  }
  int prompt = 0;
  double record = medianMs(runs, [&] {
    ++prompt;
    // A new chat each time: every image is decoded, hashed and written.
    codex::recordPromptImages("bench-" + std::to_string(prompt), prompt, false, "p", "p", images);
  });
  std::ofstream(dir + "/images.bin", std::ios::binary) << raw;
  double sum = medianMs(runs, [&] { runQuiet("sha256sum '" + dir + "/images.bin'"); });
  bench::print({"recordPromptImages, four 1 MiB images, median", record, "ms", "sha256sum", sum, 50, false, true},
               out);
  fs::remove_all(dir);
  return 0;
}
