// Turn-end collection of a place mirror of 20,000 entries (one root, changed files spread
// through it), beside `find <root>/src -name '*.lua' -newer <stamp>` on the same tree.
// Also a root of 20,001 entries, where the walk stops as incomplete. Wall time, median.
//
//   turn_end_collect_bench [--runs N]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "bench/lib/bench_line.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/turn_end_collect.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Sorts the samples and takes index size/2: the third of 5, or the upper of the two middle ones
// when runs is even. runs must be at least 1, since an empty vector has no element to return.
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

// O_TRUNC makes this serve for both creating a file and rewriting it, which moves its modification
// time forward. A failed open is skipped silently.
void touch(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, text, std::strlen(text));
    ::close(fd);
  }
}

// src + 99 folders + files up to `entries` in all; every 100th file changed later.
void buildTree(const std::string& root, int entries, const std::string& stamp) {
  std::vector<std::string> late;
  // Counts src, folders and files alike. With entries at 20,000, Folder0 to Folder98 take 201 each
  // (the folder and 200 scripts), reaching 19,900; Folder99 and 99 scripts fill the rest.
  int made = 1;  // src
  fs::create_directories(root + "/src");
  for (int d = 0; made < entries; ++d) {
    std::string dir = root + "/src/Folder" + std::to_string(d);
    fs::create_directory(dir);
    ++made;
    for (int f = 0; f < 200 && made < entries; ++f, ++made) {
      std::string file = dir + "/Script" + std::to_string(f) + ".lua";
      touch(file, "print(1)\n");
      // made is the count before this file, so the first pick is Script98 of Folder0, at made =
      // 100.
      if (made % 100 == 0) late.push_back(file);
    }
  }
  touch(stamp, "");
  // The order sets the outcome: all scripts, then the stamp, then the rewrites. The pause keeps
  // coarse file timestamps from giving a rewritten script the same time as the stamp, which -newer
  // would not match.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& f : late) touch(f, "print(2)\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    // Clamped to 1 because medianMs needs a sample; "--runs 0" or a non-number runs once.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string dir = (fs::temp_directory_path() / "collect-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  // Set only after temp_directory_path() has been read; later readers of TMPDIR get the private
  // directory.
  kavrino::base::env::set("TMPDIR", dir);
  namespace sc = kavrino::sourcecontrol;
  std::string base = sc::mirrorBaseDir();
  std::string stamp = dir + "/stamp";
  buildTree(base + "/1001", sc::kCodexMirrorScanMaxEntries, stamp);
  buildTree(base + "/1002", sc::kCodexMirrorScanMaxEntries + 1, dir + "/stamp2");
  auto wallOf = [](const std::string& file) {
    // File times use their own clock, so they are converted to system time and cast to its tick
    // length.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(file)));
  };
  auto sinceWall = wallOf(stamp);
  auto since2Wall = wallOf(dir + "/stamp2");

  size_t found = 0;
  bool incomplete = false;
  double full = medianMs(runs, [&] {
    // Fresh sets per run, so nothing gathered in one run reaches the next.
    std::set<std::string> known, hints;
    auto [changes, inc] =
        sc::collectPlaceMirrorScriptChangesContext(nullptr, {base + "/1001"}, known, hints, {}, sinceWall);
    found = changes.size();
    incomplete = inc;
  });
  // Saved now because the next measurement overwrites incomplete.
  const bool fullIncomplete = incomplete;
  double over = medianMs(runs, [&] {
    std::set<std::string> known, hints;
    auto [changes, inc] =
        sc::collectPlaceMirrorScriptChangesContext(nullptr, {base + "/1002"}, known, hints, {}, since2Wall);
    incomplete = inc;
  });
  std::string cmd = "find " + base + "/1001/src -name '*.lua' -newer " + stamp + " > /dev/null";
  // This time includes starting the shell that runs find.
  double find = medianMs(runs, [&] { (void)!std::system(cmd.c_str()); });
  std::printf("turn-end collection of a place mirror, wall time, median of %d runs\n", runs);
  std::printf("20,000 entries: walk %s; 20,001 entries: walk %s\n", fullIncomplete ? "INCOMPLETE" : "complete",
              incomplete ? "stopped as incomplete" : "NOT stopped as incomplete");
  bench::print({"collect 20,000 entries, median", full, "ms", "find -newer", find});
  bench::print({"collect 20,000 entries, changed scripts found", static_cast<double>(found), "files"});
  bench::print({"collect 20,001 entries (stops as incomplete), median", over, "ms"});
  fs::remove_all(dir);
  return 0;
}
