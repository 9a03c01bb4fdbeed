// The Studio plugin's comparable hash (key statements stripped, SHA-256, 16 hex digits) of
// a 2 MiB plugin, beside sha256sum over the same stripped bytes in the same run; both
// must agree on the prefix.
//
//   plugin_hash_bench [runs, default 50]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/lib/bench_line.h"
#include "studio/plugin_install.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::string plugin = "--[[\n  Kavrino Studio plugin\n]]\n";
  plugin += studio::injectInitialPluginKey("", "kavrino_bench_key_\"quoted\"\\0123456789");
  int line = 0;
  while (plugin.size() < (2u << 20)) {
    plugin += "local value" + std::to_string(line) + " = game:GetService(\"HttpService\"):JSONEncode({ index = " +
              std::to_string(line) + ", text = \"plugin:GetSetting is not a statement\" })\n";
    if (++line % 5000 == 0) plugin += "plugin:SetSetting(\"Kavrino_Identifier\", \"stale\")\n";
  }

  std::vector<double> ms;
  std::string hash;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    hash = studio::computeComparablePluginHash(plugin);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());

  char tmpl[] = "/tmp/kavrino-plugin-hash-XXXXXX";
  int fd = ::mkstemp(tmpl);
  std::string stripped = studio::stripInjectedPluginBootstrap(plugin);
  (void)::write(fd, stripped.data(), stripped.size());
  ::close(fd);
  auto start = Clock::now();
  std::string cmd = std::string("sha256sum ") + tmpl;
  FILE* p = ::popen(cmd.c_str(), "r");
  char out[128] = {0};
  if (p != nullptr) {
    if (std::fgets(out, sizeof out, p) == nullptr) out[0] = 0;
    ::pclose(p);
  }
  double sumMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::unlink(tmpl);
  std::string reference(out, std::min<size_t>(16, std::strlen(out)));

  char size[32];
  std::snprintf(size, sizeof size, "%.2f MiB", plugin.size() / 1048576.0);
  // The peer is one run over the stripped bytes, its process start included.
  bench::print({std::string("comparable plugin hash, ") + size + ", p50", ms[ms.size() / 2], "ms", "sha256sum, one run",
                sumMs});
  bench::print({std::string("comparable plugin hash, ") + size + ", max", ms.back(), "ms"});
  std::printf("hash %s, sha256sum prefix %s: %s\n", hash.c_str(), reference.c_str(),
              reference == hash ? "same" : "DIFFERENT");
  return reference == hash ? 0 : 1;
}
