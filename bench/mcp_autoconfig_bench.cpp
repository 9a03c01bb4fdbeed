// Other agent hosts and the Codex configuration on their hot paths:
//  - scan and merge of a 1 MiB config.toml beside toml++ parsing the same text;
//  - an auto-configuration run with seven hosts present and nothing to change (and a
//    check that it wrote nothing);
//  - codexMCPPlanStillCurrent on an unchanged 64 KiB config.toml (every warm reuse);
//  - `mcp-env-exec -- true` beside coreutils `env NAME=value true` (needs the binary).
// Prints p50/p90/p99.
//
//   mcp_autoconfig_bench [--binary build/bench/kavrino-ruroz] [rounds, default 200]
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "bench/lib/bench_line.h"
#include "extensions/codex_config_toml.h"
#include "extensions/codex_launch_plan.h"
#include "extensions/mcp_autoconfig.h"
#include "extensions/toml_scanner.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

double quantile(std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * (sorted.size() - 1))];
}

// p50, p90 and p99 of one case, each beside the peer's same quantile when there is one;
// in milliseconds for the cases that take that long, else in microseconds.
void report(const std::string& name, std::vector<double> micros, bool inMs = false, const std::string& peer = "",
            std::vector<double> peerMicros = {}) {
  std::sort(micros.begin(), micros.end());
  std::sort(peerMicros.begin(), peerMicros.end());
  const double scale = inMs ? 1e-3 : 1;
  const std::pair<const char*, double> quantiles[] = {{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}};
  for (auto [label, q] : quantiles) {
    bench::print({name + ", " + label + ", n=" + std::to_string(micros.size()), quantile(micros, q) * scale,
                  inMs ? "ms" : "us", peer, quantile(peerMicros, q) * scale});
  }
}

template <class F>
std::vector<double> timeRounds(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

// A config.toml of about `bytes` bytes: servers with comments, arrays, inline tables and
// multi-line strings, then the managed section.
std::string configText(size_t bytes) {
  std::string t = "# settings\nmodel = \"o3\"\n\n";
  for (int i = 0; t.size() < bytes; ++i) {
    t += "# server " + std::to_string(i) + "\n[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"node\"\n" +
         "args = [\n  \"srv.mjs\",\n  \"--port\", \"" + std::to_string(i) + "\",\n]\nenv = { A = \"1\", B = 'x' }\n" +
         "notes = \"\"\"\nline one\nline two\n\"\"\"\n\n";
  }
  return t + "# Kavrino managed MCP server. This block is maintained by Kavrino.\n[mcp_servers.kavrino]\n"
             "command = \"/opt/kavrino-ruroz-helper\"\nargs = [\"mcp\", \"--kavrino-external-mcp\"]\n";
}

int runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int n = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else n = std::atoi(argv[i]);
  }
  char tmpl[] = "/tmp/kavrino-autoconfig-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);

  std::string big = configText(1 << 20);
  const std::vector<std::string> args = {"mcp", "--kavrino-external-mcp"};
  const extensions::EnvMap env = {{"KAVRINO_USERDATA", "/u/kavrino"}};
  int rounds = std::max(5, n / 20);
  auto merge = timeRounds(rounds, [&] {
    auto m = extensions::mergeCodexMCPServerSection(big, "/opt/kavrino-ruroz-helper", args, env);
    if (!m) std::abort();
  });
  auto parse = timeRounds(rounds, [&] { (void)toml::parse(big); });
  report("scan+merge 1 MiB config.toml", merge, true, "toml++ parse", parse);

  // Seven hosts present, every entry already in place.
  std::string home = root + "/home", config = root + "/config";
  base::env::set("HOME", home);
  base::env::set("XDG_CONFIG_HOME", config);
  base::env::set("CODEX_HOME", root + "/codex");
  base::env::unset("KAVRINO_USERDATA");
  for (const char* d : {"/.codex", "/.cursor", "/.gemini/antigravity", "/.gemini/config", "/.codeium/windsurf"})
    (void)base::makeDirs(home + d, 0755);
  for (const char* d : {"/Claude", "/Claude-3p"}) (void)base::makeDirs(config + d, 0755);
  extensions::mcpAutoConfigEnv autoEnv = extensions::defaultMCPAutoConfigEnv();
  auto first = extensions::configureKavrinoMCPForSurfaces("/opt/kavrino-ruroz-helper", autoEnv);
  auto tree = [&] {
    std::vector<std::pair<std::string, int64_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file())
        files.emplace_back(e.path().string(), std::filesystem::last_write_time(e).time_since_epoch().count());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = tree();
  auto unchanged = timeRounds(n, [&] {
    for (const auto& r : extensions::configureKavrinoMCPForSurfaces("/opt/kavrino-ruroz-helper", autoEnv))
      if (r.Status != "unchanged") std::abort();
  });
  report("auto-configuration, " + std::to_string(first.size()) + " hosts unchanged", unchanged, true);
  std::printf("auto-configuration with nothing to do: %s\n", tree() == before ? "wrote nothing" : "WROTE FILES");

  // Warm reuse: the recorded stat equals the file's.
  (void)base::atomicWriteFile(root + "/codex/config.toml", configText(64 << 10));
  auto stat = extensions::statCodexHomeConfig();
  auto plan = extensions::buildCodexMCPLaunchPlanFrom("", extensions::readCodexConfigMCPServers);
  report("plan still current, 64 KiB", timeRounds(n, [&] {
           if (!extensions::codexMCPPlanStillCurrent("", plan.fingerprint(), false, stat).current) std::abort();
         }));

  if (!binary.empty()) {
    std::vector<std::string> childEnv = {"PATH=/usr/bin:/bin", "KAVRINO_MCP_S_0123456789ABCDEF0123=value"};
    auto exec = timeRounds(std::max(20, n / 4), [&] {
      runProcess({binary, "mcp-env-exec", "NAME=KAVRINO_MCP_S_0123456789ABCDEF0123", "--", "true"}, childEnv);
    });
    auto plain = timeRounds(std::max(20, n / 4), [&] { runProcess({"/usr/bin/env", "NAME=value", "true"}, childEnv); });
    report("mcp-env-exec -- true", exec, true, "env NAME=value true", plain);
  }
  std::filesystem::remove_all(root);
  return 0;
}
