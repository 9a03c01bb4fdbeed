// Measures the user skills on disk where a prompt feels them:
//   - an unchanged 50-skill, 1 MiB set at a prompt: the match test of every skill folder
//     (p50, and that it wrote nothing), beside `diff -r` between the set folder and a copy,
//   - the Claude skills import over 200 skill folders of 6 files each (p50), beside
//     `find <skills> -name '*.md' -exec cat {} +` over the same tree.
// Usage: skills_bench [--dir FOLDER] [--runs N]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "bench/lib/bench_line.h"
#include "extensions/claude_skills_import.h"
#include "extensions/skill_folders.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double p50(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double shell(int runs, const std::string& command) {
  return p50(runs, [&] {
    if (std::system(command.c_str()) < 0) std::perror("system");
  });
}

// Newest modification time below dir, in nanoseconds.
long long newestMtime(const fs::path& dir) {
  long long newest = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0)
      newest = std::max(newest, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  }
  return newest;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int runs = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (dir.empty()) {
    char tmpl[] = "skills-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = fs::absolute(tmpl).string();
  }
  base::env::set("KAVRINO_USERDATA", dir + "/userdata");
  base::env::set("HOME", dir + "/home");
  base::env::unset("CLAUDE_CONFIG_DIR");

  // 50 skills of 20,000 bytes each (SKILL.md and four references): 1,000,000 bytes.
  auto set = std::make_shared<extensions::userSkillSet>();
  set->Fingerprint = std::string(64, 'c');
  for (int i = 0; i < 50; ++i) {
    extensions::userSkill s;
    s.slug = "skill-" + std::to_string(i);
    s.name = s.slug;
    s.files["SKILL.md"] = std::string(12000, static_cast<char>('a' + i % 26));
    for (int r = 0; r < 4; ++r) s.files["references/r" + std::to_string(r) + ".md"] = std::string(2000, 'r');
    set->Skills.push_back(std::move(s));
  }
  auto [written, err] = extensions::materializeUserSkillSet(set, std::nullopt);
  if (err || written.size() != 50) {
    std::fprintf(stderr, "write failed: %s\n", err ? err->text().c_str() : "missing skills");
    return 1;
  }
  fs::path setDir = fs::path(extensions::userSkillsRoot()) / set->Fingerprint;
  fs::path copy = fs::path(dir) / "copy";
  fs::copy(setDir, copy, fs::copy_options::recursive);
  long long before = newestMtime(setDir);
  double match = p50(runs, [&] { extensions::materializeUserSkillSet(set, std::nullopt); });
  bool untouched = newestMtime(setDir) == before;
  double diff = shell(runs, "diff -r '" + setDir.string() + "' '" + copy.string() + "' >/dev/null");
  bench::print({std::string("unchanged 50-skill 1 MB set, match p50, ") + (untouched ? "no writes" : "WROTE FILES"),
                match, "ms", "diff -r", diff});

  // 200 skill folders of a SKILL.md and five references.
  fs::path skills = fs::path(dir) / "home" / ".claude" / "skills";
  for (int i = 0; i < 200; ++i) {
    fs::path folder = skills / ("skill-" + std::to_string(i));
    fs::create_directories(folder / "references");
    std::ofstream(folder / "SKILL.md") << "---\nname: s" << i << "\ndescription: bench\n---\n" << std::string(2000, 'x');
    for (int r = 0; r < 5; ++r) std::ofstream(folder / "references" / ("r" + std::to_string(r) + ".md")) << std::string(2000, 'r');
  }
  auto dirs = extensions::claudeSkillsImportDirs("");
  size_t offered = extensions::readClaudeSkills(dirs)["skills"].size();
  double import = p50(runs, [&] { extensions::readClaudeSkills(dirs); });
  double find = shell(runs, "find '" + skills.string() + "' -name '*.md' -exec cat {} + >/dev/null");
  bench::print({"import 200 skill folders x 6 files, p50, " + std::to_string(offered) + " offered", import, "ms",
                "find -exec cat", find});

  fs::remove_all(dir);
  return 0;
}
