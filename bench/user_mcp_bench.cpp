// The user MCP servers' cost on the hot paths: a Claude prompt's MCP configuration with
// 20 user servers (entries with secret references, the file, the launch environment and
// its env file) and the redaction of one 200-byte agent error line against 40 known
// secret values. Prints p50/p90/p99.
//
//   user_mcp_bench [rounds, default 2000]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "desktop/mcp_config_file.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* name, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("%-28s n=%zu  p50=%.2fus  p90=%.2fus  p99=%.2fus\n", name, micros.size(), at(0.5), at(0.9), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/kavrino-user-mcp-bench-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  base::env::set("TMPDIR", tmp);
  base::env::set("XDG_CONFIG_HOME", tmp + "/config");
  base::log::setStderrForTesting(::open("/dev/null", O_WRONLY));

  std::vector<base::Json> servers;
  for (int i = 0; i < 20; ++i) {
    servers.push_back({{"name", "server" + std::to_string(i)},
                       {"enabled", true},
                       {"command", "node"},
                       {"args", {"/opt/mcp/server.js", "--stdio"}},
                       {"env", {{"API_KEY", "sk-bench-secret-" + std::to_string(i)}, {"REGION", "eu-west"}}}});
  }
  (void)extensions::setUserMCPServers(servers);
  desktop::MCPConfigHooks& m = desktop::mcpConfigHooks();
  m.readUserMCPServers = [] { return extensions::userMCPServersToJson(extensions::readUserMCPServers()); };
  m.userMCPConfigFileEntries = [](const std::vector<base::Json>& list) {
    return extensions::userMCPConfigFileEntries(extensions::userMCPServersFromJson(list));
  };
  m.setUserMCPConfigBatchWraps = extensions::setUserMCPConfigBatchWraps;

  std::vector<double> config;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    std::string path = desktop::BuildMCPConfig("kavrino_bench_key_0123456789", tmp, "bench-chat", 1, base::Json::object(), {});
    auto [env, failures] = extensions::claudeUserMCPSecretEnv(base::env::environment(), path);
    config.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    desktop::CleanupMCPConfigs();
    ::unlink((path + ".env.sh").c_str());
  }
  report("prompt configuration (20)", config);

  extensions::resetUserMCPSecretsForTesting();
  for (int i = 0; i < 40; ++i) (void)extensions::userMCPSecretRef("s", "env", "K", "sk-live-value-" + std::to_string(i * 7919));
  std::string line(160, 'a');
  line += " error: upstream refused sk-live-value-0 at 12:00";
  line.resize(200, 'z');
  std::vector<double> redact;
  for (int i = 0; i < n * 10; ++i) {
    auto start = Clock::now();
    std::string out = extensions::redactUserMCPSecrets(line);
    redact.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (out.size() == 1) std::puts("");
  }
  report("redact 200 B, 40 values", redact);
  std::filesystem::remove_all(tmp);
  return 0;
}
