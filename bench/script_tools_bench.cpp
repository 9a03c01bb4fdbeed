// The source-control tools' local work on large inputs, each beside a baseline:
// restoring a 5,000-entry state file beside a bare JSON parse of it, and taking the
// change list out of a 5 MB edit-context result beside `jq -c .` of the same result.
// Median wall time of several runs.
//
//   script_tools_bench [--runs N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/lib/bench_line.h"
#include "sourcecontrol/edit_context.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/state_ingest.h"

namespace {

namespace base = kavrino::base;

using Clock = std::chrono::steady_clock;

// Calls f once per run with no warm-up and takes the middle of the sorted times, so one slow first
// run does not shift the figure. With 7 runs that is index 3, the fourth smallest; with 4 runs it
// is index 2, the upper of the two middle times. runs must be at least 1.
template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Appends whole lines until the size is reached, so the text can run over by part of a line: for i
// = 7 a line is 42 bytes, and asking for 2,000 gives 48 lines, 2,016 bytes.
std::string scriptText(int i, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "local value" + std::to_string(i) + " = game:GetService(\"Players\")\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  // Stops one short of the end so that argv[i + 1] exists; a trailing --runs without a number
  // leaves the default.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  // The process id keeps benchmarks running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("script-tools-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // 5,000 saved scripts of about 2 KB each.
  base::Json state = base::Json::object();
  for (int i = 0; i < 5000; ++i) {
    // The script number makes each key distinct while the folders repeat: i = 57 becomes
    // Folder7.Script57.
    state["game.Workspace.Folder" + std::to_string(i % 50) + ".Script" + std::to_string(i)] = {
        {"localPath", (dir / ("kavrino-src/42/src/Workspace/S" + std::to_string(i) + ".server.lua")).string()},
        {"scriptType", "Script"},
        {"originalContent", scriptText(i, 2000)},
        {"updatedAt", 1700000000000 + i},
        {"placeId", "42"}};
  }
  std::string stateFile = (dir / "state.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first timed read.
  std::ofstream(stateFile) << base::dumpJson(state);
  double restore = medianMs(runs, [&] { kavrino::sourcecontrol::restoreSourceControlStateFromFile("bench", stateFile); });
  // Reading the file is timed too, since the restore beside it also starts from the path.
  double parse = medianMs(runs, [&] {
    std::ifstream in(stateFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = nlohmann::ordered_json::parse(text);
    (void)j;
  });
  std::printf("source-control tools on large inputs, wall time, median of %d runs\n", runs);
  char what[96];
  std::snprintf(what, sizeof what, "restore of a 5,000-entry state file (%.1f MB), median",
                static_cast<double>(std::filesystem::file_size(stateFile)) / 1e6);
  bench::print({what, restore, "ms", "bare JSON parse", parse});

  // A 5 MB edit-context result: 500 changed scripts of 5 KB before and after.
  const std::string marker = "__KAVRINO_SCRIPT_DIFFS__0123456789abcdef01234567__";
  base::Json changes = base::Json::array();
  for (int i = 0; i < 500; ++i) {
    changes.push_back({{"path", "game.Workspace.S" + std::to_string(i)},
                       {"name", "S" + std::to_string(i)},
                       {"className", "Script"},
                       {"originalContent", scriptText(i, 5000)},
                       {"editedContent", scriptText(i + 1, 5000)}});
  }
  // The list follows the marker directly, and the extraction must be given this same marker to
  // find it.
  std::string text = "Script completed.\nOutput:\n\n" + marker + base::dumpJson(base::Json{{"changes", changes}});
  // The change list is now JSON inside a JSON string, so its quotes and backslashes are escaped a
  // second time.
  base::Json result = {{"content", base::Json::array({{{"type", "text"}, {"text", text}}})}};
  std::string raw = base::dumpJson(result);
  double extract = medianMs(runs, [&] {
    kavrino::mcpwire::Response resp;
    resp.Result = raw;
    auto found = kavrino::sourcecontrol::extractStudioEditScriptDiffs(&resp, marker);
    // A wrong count ends the program, so no time is printed for an incomplete extraction.
    if (found.size() != 500) std::abort();
  });
  std::string resultFile = (dir / "result.json").string();
  std::ofstream(resultFile) << raw;
  std::string jq = "jq -c . '" + resultFile + "' > /dev/null";
  // This time includes starting the shell and jq, while the extraction runs inside this process.
  double jqMs = medianMs(runs, [&] {
    if (std::system(jq.c_str()) != 0) std::fprintf(stderr, "jq failed\n");
  });
  std::snprintf(what, sizeof what, "change list from a %.1f MB edit-context result, median",
                static_cast<double>(raw.size()) / 1e6);
  bench::print({what, extract, "ms", "jq -c .", jqMs});
  std::filesystem::remove_all(dir);
  return 0;
}
