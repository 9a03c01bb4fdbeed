/*
 * Turns the product's MCP configuration and the session's settings into command-line overrides and
 * environment entries for a Codex app-server. codexMCPConfigOverridesWithPlan splits its result in
 * two: plain values become "-c" pairs, while secrets go into a separate list that has to be merged
 * into the server's environment. codexArgsWithUserMCPNamespaces reads the server names back out of
 * such pairs, so it needs a list that already holds the user servers and the namespace setting.
 * codexAgentOverrides may leave a temporary role file behind and hands its removal to the caller
 * as a function. The functions keep no state between calls.
 */
#include "runtimes/codex_launch_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/toml_string.h"
#include "agentenv/agent_files.h"
#include "agentenv/mcp_config_file.h"
#include "internal/harness/mcp_server.h"
#include "internal/mcpwire/api_key.h"
#include "mcp/host_settings.h"

namespace kavrino::runtimes {
namespace {

const char* const kExplorerDescription = "Read-heavy codebase exploration specialist";
const char* const kReviewerDescription = "Risk-focused reviewer for correctness and regressions";
const char* const kTesterDescription =
    "Roblox playtest runner: starts a playtest, performs the given steps with simulated player input, stops the "
    "playtest, and reports results";
const char* const kHintInThread = "Run Roblox playtests yourself in this thread; don't hand them to a subagent.";
const char* const kHintDelegate =
    "Delegate Roblox play-tests to the roblox_tester subagent whenever warranted, including automatic "
    "playtests after your own changes when kavrino_should_playtest reports them enabled. Do not wait for the "
    "user to ask. Spawn other subagents only when the user asks for delegation or parallel work.";

// Used as a runtime format string: the single {} takes the instructions path, already quoted for
// TOML. A literal brace added to this text would have to be doubled, or formatting would fail.
const char* const kRoleTemplate = R"(sandbox_mode = "workspace-write"
developer_instructions = """
You are the Roblox playtest runner subagent. Never call spawn_agent, send_input or wait_agent and never delegate to another agent, even if other instructions mention playtest delegation.
Before running any test, read the instructions file {} and follow it exactly.
Use kavrino_test_start_playtest, kavrino_test_run_client_lua and kavrino_test_run_server_lua as needed, and always call kavrino_test_stop_playtest before you finish, even after a failure.
Your final message is the report your parent receives: list every step with PASS, FAIL or BLOCKED and what you observed.
"""
)";

std::string tq(std::string_view s) { return base::tomlQuote(s).value_or(""); }

// One override takes two neighbouring arguments, the flag and key=value.
// codexArgsWithUserMCPNamespaces relies on that neighbourhood to find them again.
void pair(std::vector<std::string>& out, std::string value) {
  out.push_back("-c");
  out.push_back(std::move(value));
}

}  // namespace

bool isSecretEnvName(std::string_view name) {
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes above 127 can be.
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("AUTH") != std::string::npos || upper.find("TOKEN") != std::string::npos ||
         upper.find("SECRET") != std::string::npos || base::endsWith(upper, "_KEY");
}

EnvList envSetFirst(EnvList env, std::string_view name, std::string_view value) {
  // The "=" belongs to the prefix, so setting PORT cannot hit an entry such as PORTAL=1. Later
  // entries of the same name stay as they are.
  std::string prefix = std::string(name) + "=";
  for (auto& e : env) {
    if (base::startsWith(e, prefix)) {
      e = prefix + std::string(value);
      return env;
    }
  }
  env.push_back(prefix + std::string(value));
  return env;
}

EnvList codexAppServerEnv(EnvList env, const std::string& apiKey, bool credits) {
  if (!credits) return env;
  // Erases each OPENAI_API_KEY entry, not just the first, so a duplicate cannot bring the key
  // back. The product key is then set in place or appended.
  std::erase_if(env, [](const std::string& e) { return base::startsWith(e, "OPENAI_API_KEY="); });
  return envSetFirst(std::move(env), "KAVRINO_API_KEY", base::trimSpace(apiKey));
}

CodexMCPOverrides codexMCPConfigOverridesWithPlan(const std::string& rawPath, const codexMCPLaunchPlan& plan,
                                                  const std::string& apiKey, const EnvList& serverEnv,
                                                  bool credits) {
  CodexMCPOverrides out;
  std::string path = base::trimSpaceCopy(rawPath);
  if (path.empty()) return out;
  auto data = base::readFile(path, 16 << 20);
  if (!data) {
    KLOG_STDOUT("[CODEX] Failed to read MCP config {}: {}", base::goQuote(path), base::goQuote(data.error().text()));
    return out;
  }
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) {
    KLOG_STDOUT("[CODEX] Failed to parse MCP config {}: {}", base::goQuote(path),
                base::goQuote(doc ? "not a JSON object" : doc.error().text()));
    return out;
  }
  // Points into doc, so doc must stay alive and unchanged while entry is in use.
  const base::Json* entry = nullptr;
  if (auto s = doc->find("mcpServers"); s != doc->end() && s->is_object())
    if (auto k = s->find("kavrino"); k != s->end() && k->is_object()) entry = &*k;
  if (!entry) return out;
  std::string command;
  if (auto c = entry->find("command"); c != entry->end() && c->is_string()) command = c->get<std::string>();
  // Blankness is judged on the trimmed text, but the command itself is passed on untrimmed.
  if (base::trimSpace(command).empty()) return out;
  auto C = base::tomlQuote(command);
  if (!C) {
    KLOG("[CODEX][MCP] product MCP server command is not UTF-8; override dropped");
    return out;
  }
  std::vector<std::string> args;
  // Elements that are not strings are skipped, so the positional reads further down count strings
  // alone.
  if (auto a = entry->find("args"); a != entry->end() && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) args.push_back(v.get<std::string>());
  // The map sorts by name, which keeps the order of the env overrides the same from launch to
  // launch: A_FIRST comes before KAVRINO_USERDATA.
  std::map<std::string, std::string> env;
  if (auto e = entry->find("env"); e != entry->end() && e->is_object())
    for (const auto& [k, v] : e->items())
      if (v.is_string()) env[k] = v.get<std::string>();

  std::string name = plan.productName();
  std::string P = "mcp_servers." + name + ".";
  auto& o = out.args;
  pair(o, P + "command=" + *C);
  pair(o, P + "enabled=true");
  pair(o, P + "required=true");
  pair(o, P + "default_tools_approval_mode=" + tq("auto"));
  pair(o, P + "supports_parallel_tool_calls=true");
  pair(o, P + "tool_timeout_sec=900");
  pair(o, P + "startup_timeout_sec=35");

  // Codex starts MCP servers with only HOME, PATH, TMPDIR and what their entry names.
  std::vector<std::string> forwarded;
  // Collects names alone; the values stay in the inherited environment. "PORT=4321" gives PORT,
  // PATH is passed over, and KAVRINO_SESSION_TOKEN is held back because its name counts as secret.
  for (const auto& e : serverEnv) {
    std::string_view n = std::string_view(e).substr(0, e.find('='));
    // The local API's auth mode is a setting, not a secret: the `mcp` child must run in the
    // same mode as this server to reach it.
    if (n == "PORT" || n == "KAVRINO_LOCAL_API_AUTH" || (base::startsWith(n, "KAVRINO_") && !isSecretEnvName(n)))
      forwarded.emplace_back(n);
  }
  // Sorting comes first because unique removes equal neighbours only; a name that occurs twice in
  // the environment must be listed once.
  std::sort(forwarded.begin(), forwarded.end());
  forwarded.erase(std::unique(forwarded.begin(), forwarded.end()), forwarded.end());

  std::vector<std::string> blanks;  // secret names the agent's shell must see empty
  // Credits mode registers a second server that runs the same command with arguments derived from
  // the product server's. Its pairs go straight after the seven fixed product pairs, a position
  // the tests check.
  if (credits) {
    std::string H = "mcp_servers.kavrino_harness.";
    pair(o, H + "command=" + *C);
    pair(o, H + "enabled=true");
    pair(o, H + "required=true");
    pair(o, H + "default_tools_approval_mode=" + tq("auto"));
    pair(o, H + "startup_timeout_sec=20");
    std::vector<std::string> harnessArgs = harness::ArgsFromKavrinoArgs(args);
    pair(o, H + "args=" + codexJSONForm(harnessArgs));
    // The fourth harness argument is its log path. The size check guards the index, and a blank
    // path means there is no file to track and no variable to set.
    if (harnessArgs.size() >= 4 && !base::trimSpace(harnessArgs[3]).empty()) {
      // The harness writes its log beside the product server's; it goes with the chat's
      // other temporary files.
      agentenv::trackMCPTempFile(harnessArgs[3]);
      if (auto v = base::tomlQuote(harnessArgs[3])) pair(o, H + "env.KAVRINO_HARNESS_MCP_LOG=" + *v);
      else KLOG("[CODEX][MCP] harness log path is not UTF-8; override dropped");
    }
    if (!forwarded.empty()) pair(o, H + "env_vars=" + codexJSONForm(forwarded));
  }
  if (!args.empty()) pair(o, P + "args=" + codexJSONForm(args));

  std::vector<std::string> envVars;
  std::set<std::string> inlineNames;
  // Each member ends in one of three ways. A blank name or value is dropped; a secret name goes to
  // env_vars, to out.env with its value, and to blanks; anything else becomes an inline pair. With
  // KAVRINO_MANAGED_BILLING_AUTH=s3cret the arguments therefore carry the name but not s3cret.
  // inlineNames records what was written inline, so that forwarding below does not name it again.
  for (const auto& [k, v] : env) {
    std::string value = base::trimSpaceCopy(v);
    if (k.empty() || value.empty()) continue;
    if (isSecretEnvName(k)) {
      envVars.push_back(k);
      out.env.emplace_back(k, value);
      blanks.push_back(k);
      continue;
    }
    auto q = base::tomlQuote(value);
    if (!q) {
      KLOG("[CODEX][MCP] env {} of the product MCP server is not UTF-8; override dropped", k);
      continue;
    }
    pair(o, P + "env." + k + "=" + *q);
    inlineNames.insert(k);
  }
  // Sources are tried in order: a key in the product server's second argument, the session's key,
  // a non-blank KAVRINO_EDGE_URL from the entry, then the resolver without a key. A key thus
  // outranks a configured URL.
  std::string edge;
  if (args.size() >= 2 && mcpwire::IsLikelyAPIKey(args[1])) edge = mcp::resolveEdgeURLForAPIKey(args[1]);
  else if (mcpwire::IsLikelyAPIKey(apiKey)) edge = mcp::resolveEdgeURLForAPIKey(base::trimSpace(apiKey));
  else if (auto it = env.find("KAVRINO_EDGE_URL"); it != env.end() && !base::trimSpace(it->second).empty())
    edge = base::trimSpaceCopy(it->second);
  else edge = mcp::resolveEdgeURLForAPIKey("");
  if (!edge.empty()) {
    if (auto q = base::tomlQuote(edge)) {
      pair(o, P + "env.KAVRINO_EDGE_URL=" + *q);
      // Marks the name as given inline, so a KAVRINO_EDGE_URL inherited from the server's
      // environment is not forwarded as well.
      inlineNames.insert("KAVRINO_EDGE_URL");
    }
  }
  if (credits) {
    pair(o, P + "env.KAVRINO_HARNESS_PATH_FORMAT=" + tq("posix"));
    pair(o, P + "env.KAVRINO_CREDITS_MODE=" + tq("1"));
    inlineNames.insert("KAVRINO_HARNESS_PATH_FORMAT");
    inlineNames.insert("KAVRINO_CREDITS_MODE");
  }
  // Secrets already stand at the front of envVars; forwarded names follow in sorted order. Names
  // with an inline value are left out, so KAVRINO_USERDATA set in the entry is not also taken from
  // the environment.
  for (const auto& n : forwarded)
    if (!inlineNames.count(n) && std::find(envVars.begin(), envVars.end(), n) == envVars.end()) envVars.push_back(n);
  if (!envVars.empty()) pair(o, P + "env_vars=" + codexJSONForm(envVars));
  // Has to cover each name that went into out.env, since those values sit in the app-server's own
  // environment.
  for (const auto& n : blanks) pair(o, "shell_environment_policy.set." + n + "=\"\"");
  auto user = extensions::codexUserMCPPlan(plan.userServers, plan.userWraps);
  o.insert(o.end(), user.overrides.begin(), user.overrides.end());
  return out;
}

std::vector<std::string> codexArgsWithUserMCPNamespaces(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  // Steps by one, not two: switches such as "--enable multi_agent" may stand between the pairs,
  // and the scan must not depend on where a pair starts. The i + 1 bound keeps the value index
  // valid, also for an empty list.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-c" || !base::startsWith(args[i + 1], "mcp_servers.")) continue;
    const std::string& v = args[i + 1];
    if (base::endsWith(v, ".enabled=false")) continue;
    // "mcp_servers." is 12 characters long, so "mcp_servers.docs.url=..." leaves "docs.url=..."
    // and, cut at the first dot, the name docs.
    std::string rest = v.substr(12);
    std::string name = rest.substr(0, rest.find('.'));
    // The product's own servers and codex_apps are not user servers, so this rewrite adds no
    // namespace for them.
    if (name.empty() || name == "kavrino" || name == "kavrino_harness" || name == "codex_apps") continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) return args;
  std::vector<std::string> out = args;
  const std::string key = "features.code_mode.direct_only_tool_namespaces=";
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != "-c" || !base::startsWith(out[i + 1], key)) continue;
    auto list = base::parseJson(std::string_view(out[i + 1]).substr(key.size()));
    // A value that is not a JSON array of strings is left exactly as it was rather than replaced.
    if (!list || !list->is_array() ||
        !std::all_of(list->begin(), list->end(), [](const base::Json& e) { return e.is_string(); }))
      continue;
    for (const auto& n : names) {
      std::string ns = "mcp__" + n;
      // Appends a namespace only if it is absent, so running the rewrite on its own output changes
      // nothing more.
      if (std::find(list->begin(), list->end(), base::Json(ns)) == list->end()) list->push_back(ns);
    }
    out[i + 1] = key + codexJSONForm(*list);
  }
  return out;
}

base::Result<std::string> writeCodexRoleConfigFile(const std::string& apiKey) {
  std::string instructions = agentenv::writeRobloxTesterPromptToTemp(apiKey);
  if (instructions.empty()) return base::fail("roblox tester instructions file path is empty");
  auto q = base::tomlQuote(instructions);
  if (!q) return base::fail("roblox tester instructions file path is not UTF-8");
  std::string text = fmt::format(fmt::runtime(kRoleTemplate), *q);
  // mkostemps wants the six X directly before the suffix; the 5 passed to it is the length of
  // ".toml". Changing the extension means changing that number.
  std::string pattern = base::joinPath(base::tempDir(), "kavrino-codex-roblox-tester-XXXXXX.toml");
  // mkostemps writes the chosen name into its argument, so it needs a writable, null-terminated
  // buffer instead of the string itself.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::fail(base::wrap(base::errnoError("create", errno), "failed to create codex role config temp file"));
  std::string path(buf.data());
  ::fchmod(fd, 0600);
  // From here on each failure also unlinks the file, so an error result leaves no role file for
  // the caller to remove.
  auto [n, err] = base::writeAllFd(fd, text);
  if (err) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::fail(base::wrap(*err, "failed to write codex role config temp file"));
  }
  if (::close(fd) != 0) {
    // Saves errno before unlink, which may overwrite it. A failed close counts as a failed write,
    // because some file systems report write errors only then.
    int e = errno;
    ::unlink(path.c_str());
    return base::fail(base::wrap(base::errnoError("close", e), "failed to close codex role config temp file"));
  }
  return base::cleanPath(path);
}

base::Result<CodexAgentOverrides> codexAgentOverrides(const std::string& apiKey, bool robloxTester, bool codeMode) {
  CodexAgentOverrides out;
  auto& a = out.args;
  // With neither the tester nor code mode the feature is switched off explicitly, and none of the
  // agent settings below are sent.
  if (!robloxTester && !codeMode) {
    a = {"--disable", "multi_agent"};
    return out;
  }
  // Without the tester the result has 12 arguments: this switch and its name, then five pairs. The
  // tester adds two more pairs.
  a = {"--enable", "multi_agent"};
  pair(a, "agents.max_threads=6");
  pair(a, "agents.max_depth=2");
  if (robloxTester) {
    auto role = writeCodexRoleConfigFile(apiKey);
    if (!role) return base::fail(role.error());
    std::string rolePath = *role;
    // Captures the path by value, since the function outlives this call. The file has to exist for
    // as long as Codex may read config_file, so the caller decides when to run it.
    out.cleanup = [rolePath] {
      if (!rolePath.empty()) ::unlink(rolePath.c_str());
    };
    pair(a, "agents.roblox_tester.description=" + tq(kTesterDescription));
    pair(a, "agents.roblox_tester.config_file=" + tq(rolePath));
  }
  pair(a, "agents.explorer.description=" + tq(kExplorerDescription));
  pair(a, "agents.reviewer.description=" + tq(kReviewerDescription));
  // The hint must agree with the roles registered above: delegation is suggested only when
  // roblox_tester exists.
  pair(a, "features.multi_agent_v2.multi_agent_mode_hint_text=" + tq(robloxTester ? kHintDelegate : kHintInThread));
  return out;
}

}  // namespace kavrino::runtimes
