// Runs a libFuzzer-style target without a fuzzing engine (g++ has none): every file of
// the given corpus folders, then random mutations of them from a fixed seed, until
// --rounds mutations ran or --seconds passed, whichever comes first. A broken invariant
// aborts inside the target; exit status 0 means every input passed.
//
//   <target>_replay [--rounds N] [--seconds N] [--seed N] CORPUS...
//
// A target may add seeds and mutation pieces of its own (tests/fuzz/fuzz_replay.h).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Pieces that matter to the line and JSON readers the targets drive.
const char* const kFragments[] = {"\n", "\r\n", "{", "}", "[", "]", "\"", "\\", "\\u", "\\ud800", ":", ",", "null",
                                  "true", "1e999", "-0", "\"type\":", "\"id\":", "\"method\":", "\"images\":[",
                                  "\"api_key\":\"", "kavrino_harness_", "\xff", "\xe2\x80", "\t", " "};

}  // namespace

int main(int argc, char** argv) {
  long rounds = 20000;
  long seconds = 60;
  uint64_t seed = 20261215;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--rounds" || a == "--seconds" || a == "--seed") && i + 1 < argc) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (a == "--rounds") rounds = v;
      else if (a == "--seconds") seconds = v;
      else seed = static_cast<uint64_t>(v);
      continue;
    }
    for (const auto& e : std::filesystem::directory_iterator(a)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      inputs.push_back(ss.str());
    }
  }
  if (fuzzReplaySeeds) {
    for (auto& s : fuzzReplaySeeds()) inputs.push_back(std::move(s));
  }
  if (inputs.empty()) inputs.emplace_back();
  for (const auto& s : inputs) run(s);

  std::vector<std::string> fragments(std::begin(kFragments), std::end(kFragments));
  if (fuzzReplayFragments) {
    for (auto& f : fuzzReplayFragments()) fragments.push_back(std::move(f));
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::mt19937_64 rng(seed);
  long done = 0;
  for (; done < rounds && std::chrono::steady_clock::now() < until; ++done) {
    std::string s = inputs[rng() % inputs.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 5) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, fragments[rng() % fragments.size()]);
          break;
        case 2:
          if (at < s.size()) s.erase(at, 1 + rng() % 16);
          break;
        case 3:
          // A long run of one byte: lengths near the targets' caps.
          s.insert(at, std::string(rng() % 300, static_cast<char>("x\n\"{\\"[rng() % 5])));
          break;
        default: {
          const std::string& other = inputs[rng() % inputs.size()];
          if (!other.empty()) s.insert(at, other.substr(rng() % other.size(), 1 + rng() % 64));
        }
      }
    }
    run(s);
  }
  std::printf("fuzz replay: %zu corpus inputs and %ld mutations passed\n", inputs.size(), done);
  return 0;
}
