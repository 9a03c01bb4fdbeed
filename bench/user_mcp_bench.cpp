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
#include "bench/lib/bench_line.h"
#include "base/log.h"
#include "agentenv/mcp_config_file.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

// p50, p90 and p99 of `micros` as result lines; the p50 beside the peer's (0: node missing).
void report(const std::string& what, std::vector<double> micros, const std::string& peer, double peerP50) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  bench::print({what + ", p50", at(0.5), "us", peerP50 > 0 ? peer : "", peerP50});
  bench::print({what + ", p90", at(0.9), "us"});
  bench::print({what + ", p99", at(0.99), "us"});
}

// What the user would otherwise pay for the same work, done the plainest way in Node: p50
// in microseconds printed by the script, 0 when node is missing.
double nodeP50(const std::string& dir, const std::string& script) {
  const std::string path = dir + "/peer.js";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 0;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  double v = 0;
  if (FILE* p = ::popen(("node " + path + " " + dir).c_str(), "r")) {
    if (std::fscanf(p, "%lf", &v) != 1) v = 0;
    ::pclose(p);
  }
  return v;
}

// Writing a prompt's MCP configuration by hand: 20 entries with their environment as one
// JSON file and an environment file beside it, both private, then removed.
const char* kNodeConfigPeer = R"(
const fs = require('fs'); const path = require('path'); const dir = process.argv[2]; const t = [];
for (let i = 0; i < 2000; i++) {
  const s = process.hrtime.bigint();
  const servers = {};
  for (let k = 0; k < 20; k++) servers['server' + k] = { command: 'node', args: ['/opt/mcp/server.js', '--stdio'], env: { API_KEY: 'sk-bench-secret-' + k, REGION: 'eu-west' } };
  const file = path.join(dir, 'mcp-' + i + '.json');
  fs.writeFileSync(file, JSON.stringify({ mcpServers: servers }, null, 2), { mode: 0o600 });
  fs.writeFileSync(file + '.env.sh', Object.keys(servers).map((n) => `export ${n.toUpperCase()}_API_KEY='${servers[n].env.API_KEY}'`).join('\n'), { mode: 0o600 });
  t.push(Number(process.hrtime.bigint() - s) / 1e3);
  fs.unlinkSync(file); fs.unlinkSync(file + '.env.sh');
}
t.sort((a, b) => a - b); console.log(t[t.length >> 1]);
)";

// Redacting 40 secret values from a 200-byte line with plain string replacement.
const char* kNodeRedactPeer = R"(
const values = []; for (let i = 0; i < 40; i++) values.push('sk-live-value-' + i * 7919);
let line = 'a'.repeat(160) + ' error: upstream refused sk-live-value-0 at 12:00'; line = line.padEnd(200, 'z');
const t = []; let keep = 0;
for (let i = 0; i < 20000; i++) {
  const s = process.hrtime.bigint();
  let out = line; for (const v of values) out = out.split(v).join('<redacted>');
  t.push(Number(process.hrtime.bigint() - s) / 1e3); keep += out.length;
}
t.sort((a, b) => a - b); console.log(t[t.length >> 1], keep > 0 ? '' : '');
)";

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
  agentenv::MCPConfigHooks& m = agentenv::mcpConfigHooks();
  m.readUserMCPServers = [] { return extensions::userMCPServersToJson(extensions::readUserMCPServers()); };
  m.userMCPConfigFileEntries = [](const std::vector<base::Json>& list) {
    return extensions::userMCPConfigFileEntries(extensions::userMCPServersFromJson(list));
  };
  m.setUserMCPConfigBatchWraps = extensions::setUserMCPConfigBatchWraps;

  std::vector<double> config;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    std::string path = agentenv::BuildMCPConfig("kavrino_bench_key_0123456789", tmp, "bench-chat", 1, base::Json::object(), {});
    auto [env, failures] = extensions::claudeUserMCPSecretEnv(base::env::environment(), path);
    config.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    agentenv::CleanupMCPConfigs();
    ::unlink((path + ".env.sh").c_str());
  }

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
  const double nodeConfigP50 = nodeP50(tmp, kNodeConfigPeer);
  const double nodeRedactP50 = nodeP50(tmp, kNodeRedactPeer);
  report("prompt MCP configuration with 20 user servers", config, "node JSON+writeFile by hand", nodeConfigP50);
  report("redact a 200 B line of 40 secret values", redact, "node split/join", nodeRedactP50);
  std::filesystem::remove_all(tmp);
  return 0;
}
