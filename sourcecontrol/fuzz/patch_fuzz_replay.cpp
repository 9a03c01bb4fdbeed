// Runs the patch fuzz target without a fuzzing engine: every file of the given folders,
// the malformed patches of the table below, then a fixed-seed mutation loop over all of
// them. Exit status 0 when no invariant broke (a broken one aborts).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The return value carries nothing to check: a broken invariant aborts the process inside the
// call.
void run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

const char* const kMalformed[] = {
    "",
    " \n\t\n",
    "*** Begin Patch\n*** End Patch\n",
    "text\n*** Update File: a.lua\n",
    "*** Update File:\n",
    "*** Begin Patch\n*** Update File: a.lua\n*** Begin Patch\n",
    "*** Update File: a.lua\n   *** Frobnicate\n",
    "*** Update File: a.lua\n*** Move to: b.lua\n",
    "*** Delete File: a.lua\n-x\n",
    "*** Update File: a.lua\n  @@ x\n-print(a)\n+print(b)\n",
    "*** Update File: a.lua\r\n-print(a)\r\n+x\r\r\n*** End Patch\r\nrest",
    "*** Update File: src/../../x.lua\n@@\n\n\n-end\n",
    "*** Update File: a.lua\n@@ nowhere\n+only added\n",
    "*** Add File: a.lua\n+x\n*** Add File: b.lua\n",
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      // Only files directly in the folder are read; subfolders are passed over.
      if (!e.is_regular_file()) continue;
      // Binary mode keeps line endings such as \r\n as they are on disk.
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      inputs.push_back(ss.str());
    }
  }
  // The table also keeps `inputs` from being empty when no folder is given, which the modulo in
  // the mutation loop needs.
  for (const char* m : kMalformed) inputs.emplace_back(m);
  for (const auto& s : inputs) run(s);

  // Mutations: byte flips, inserted directive fragments, spliced lines.
  const char* fragments[] = {"\n", "\r", "\r\n", "*** ", "@@", "+", "-", " ", "*** End Patch", "*** Update File: ",
                             "*** Add File: ", "\xe2\x80\x94", "\t"};
  // The constant seed repeats the same random numbers on each run; which inputs they pick also
  // depends on the order of the folder listing.
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 60000; ++round) {
    std::string s = inputs[rng() % inputs.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // `at` may equal s.size(), which is a valid place to insert but not to overwrite or erase,
      // hence the checks below. An empty string gives 0.
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, fragments[rng() % (sizeof fragments / sizeof *fragments)]);
          break;
        case 2:
          // A count that runs past the end is cut short by erase, as it is by substr below.
          if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
          break;
        default: {
          const std::string& other = inputs[rng() % inputs.size()];
          // An empty input is passed over, since the modulo by its size would divide by zero.
          if (!other.empty()) s.insert(at, other.substr(rng() % other.size(), 1 + rng() % 40));
        }
      }
    }
    run(s);
  }
  std::printf("patch fuzz replay: %zu inputs and 60000 mutations passed\n", inputs.size());
  return 0;
}
