/*
 * Pins down the exact arguments and environment entries that a Codex launch gets. The MCP tests
 * write a small configuration file, build a plan from it and compare the resulting pairs, in full
 * order for the plain case and by selected values for credits mode. The remaining tests cover key
 * swapping, the namespace rewrite, the agent switches, JSON escaping and the rule for secret
 * names. Several expectations depend on order, so moving a pair in the builder shows up here.
 */
#include "runtimes/codex_launch_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "runtimes/temp_dir_for_testing.h"
#include "base/json.h"

namespace kavrino::runtimes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Contains;

using testing::TempDir;

// Wraps the entry the way the builder looks it up, under mcpServers and then kavrino.
std::string configWith(const base::Json& entry) {
  base::Json doc;
  doc["mcpServers"]["kavrino"] = entry;
  return base::dumpJson(doc);
}

// The values of the "-c" pairs, in order.
std::vector<std::string> values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Walks in steps of two, so it suits lists made of pairs alone. A stray switch would shift the
  // walk and fail the "-c" check.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    EXPECT_EQ(args[i], "-c");
    out.push_back(args[i + 1]);
  }
  return out;
}

TEST(CodexMCPOverrides, OwnKeyProductServer) {
  TempDir dir;
  base::Json entry;
  // The quotes and the line break must come out escaped, or the command would not survive as one
  // TOML string.
  entry["command"] = "/opt/kav \"rino\"\nbin";
  entry["args"] = {"mcp", "/work/a&b", "chat", "1", "", "/tmp/x.log"};
  // One member for each path through the env loop: an inline value, a secret, a blank value, an
  // empty name, and a value with spaces to trim. The blank value and the empty name must leave no
  // trace in the result.
  entry["env"] = {{"KAVRINO_USERDATA", "/u"},
                  {"KAVRINO_MANAGED_BILLING_AUTH", "s3cret"},
                  {"BLANK", "  "},
                  {"", "x"},
                  {"A_FIRST", " trimmed "}};
  std::string path = dir.put("mcp.json", configWith(entry));
  // Neither the second argument, a path, nor the session key is an API key, and the entry sets no
  // edge URL. The resolver is therefore called without a key, and this variable supplies its
  // answer.
  base::env::set("KAVRINO_EDGE_URL", "http://127.0.0.1:9/edge");
  // KAVRINO_API_KEY and KAVRINO_SESSION_TOKEN must not be forwarded because of their names.
  // KAVRINO_USERDATA is missing from env_vars for another reason: the entry already gives it
  // inline.
  EnvList serverEnv = {"PATH=/bin", "PORT=4321", "KAVRINO_SERVICE_URL=http://s", "KAVRINO_LOCAL_API_AUTH=required",
                       "KAVRINO_API_KEY=k",
                       "KAVRINO_SESSION_TOKEN=t", "KAVRINO_USERDATA=/u"};
  auto o = codexMCPConfigOverridesWithPlan(path, extensions::buildCodexMCPLaunchPlanFrom(path, extensions::buildCodexMCPLaunchPlanWithoutUserConfig, false), "", serverEnv);
  EXPECT_THAT(values(o.args),
              ElementsAre("mcp_servers.kavrino.command=\"/opt/kav \\\"rino\\\"\\nbin\"",
                          "mcp_servers.kavrino.enabled=true", "mcp_servers.kavrino.required=true",
                          "mcp_servers.kavrino.default_tools_approval_mode=\"auto\"",
                          "mcp_servers.kavrino.supports_parallel_tool_calls=true",
                          "mcp_servers.kavrino.tool_timeout_sec=900", "mcp_servers.kavrino.startup_timeout_sec=35",
                          "mcp_servers.kavrino.args=[\"mcp\",\"/work/a\\u0026b\",\"chat\",\"1\",\"\",\"/tmp/x.log\"]",
                          "mcp_servers.kavrino.env.A_FIRST=\"trimmed\"", "mcp_servers.kavrino.env.KAVRINO_USERDATA=\"/u\"",
                          "mcp_servers.kavrino.env.KAVRINO_EDGE_URL=\"http://127.0.0.1:9/edge\"",
                          // Secret-named settings (…AUTH, …TOKEN, …_KEY) are not forwarded; the
                          // local API's auth mode is a setting the child must share.
                          "mcp_servers.kavrino.env_vars=[\"KAVRINO_MANAGED_BILLING_AUTH\",\"KAVRINO_LOCAL_API_AUTH\","
                          "\"KAVRINO_SERVICE_URL\",\"PORT\"]",
                          "shell_environment_policy.set.KAVRINO_MANAGED_BILLING_AUTH=\"\""));
  // The secret travels in the app-server's environment, never on the command line.
  EXPECT_THAT(o.env, ElementsAre(std::pair<std::string, std::string>("KAVRINO_MANAGED_BILLING_AUTH", "s3cret")));
  // Searches each argument, so the value may not slip through inside some other pair either.
  for (const auto& a : o.args) EXPECT_THAT(a, Not(HasSubstr("s3cret")));
  // The process environment is shared by the tests of this binary, so the variable is taken out
  // again.
  base::env::unset("KAVRINO_EDGE_URL");
}

TEST(CodexMCPOverrides, CreditsAddsHarnessAndModeSwitches) {
  TempDir dir;
  base::Json entry;
  entry["command"] = "/bin/kav";
  entry["args"] = {"mcp", "/work", "chat", "1", "", "/tmp/kavrino-mcp-log-chat-1.log"};
  std::string path = dir.put("mcp.json", configWith(entry));
  auto o = codexMCPConfigOverridesWithPlan(path, extensions::buildCodexMCPLaunchPlanFrom(path, extensions::buildCodexMCPLaunchPlanWithoutUserConfig, true), "kavrino_test_abcdef",
                                           {"PORT=1"}, true);
  // The product server's seven fixed pairs take indexes 0 to 6, which puts the harness command at
  // index 7.
  auto v = values(o.args);
  EXPECT_THAT(v, Contains("mcp_servers.kavrino_harness.command=\"/bin/kav\""));
  EXPECT_THAT(v, Contains("mcp_servers.kavrino_harness.startup_timeout_sec=20"));
  EXPECT_THAT(v, Contains(HasSubstr("mcp_servers.kavrino_harness.args=[\"kavrino-harness-mcp\",\"/work\"")));
  EXPECT_THAT(v, Contains(HasSubstr("mcp_servers.kavrino_harness.env.KAVRINO_HARNESS_MCP_LOG=")));
  EXPECT_THAT(v, Contains("mcp_servers.kavrino_harness.env_vars=[\"PORT\"]"));
  EXPECT_THAT(v, Contains("mcp_servers.kavrino.env.KAVRINO_HARNESS_PATH_FORMAT=\"posix\""));
  EXPECT_THAT(v, Contains("mcp_servers.kavrino.env.KAVRINO_CREDITS_MODE=\"1\""));
  // The harness block follows the product server's fixed pairs at once.
  EXPECT_EQ(v[7], "mcp_servers.kavrino_harness.command=\"/bin/kav\"");
}

TEST(CodexMCPOverrides, UnusableConfigurationsGiveNothing) {
  TempDir dir;
  base::Json blank;
  blank["command"] = "  ";
  // In order: an empty path, a blank path, a file that does not exist, text that is not JSON, a
  // configuration with some other server only, and a blank command.
  const std::string cases[] = {
      "", "  ", dir.path() + "/missing.json", dir.put("junk.json", "{not json"),
      dir.put("none.json", R"({"mcpServers":{"other":{"command":"x"}}})"), dir.put("blank.json", configWith(blank)),
  };
  // Each case returns before the plan is looked at, so a default one is enough.
  for (const auto& p : cases)
    EXPECT_TRUE(codexMCPConfigOverridesWithPlan(p, {}, "", {}).args.empty()) << p;
}

TEST(CodexAppServerEnv, CreditsSwapsKeys) {
  EnvList in = {"OPENAI_API_KEY=a", "KAVRINO_API_KEY=old1", "X=1", "OPENAI_API_KEY=b", "KAVRINO_API_KEY=old2"};
  EXPECT_EQ(codexAppServerEnv(in, " new ", false), in);
  // Both OPENAI_API_KEY entries go. The first KAVRINO_API_KEY is overwritten where it stands with
  // the trimmed key, and the second keeps old2.
  EXPECT_THAT(codexAppServerEnv(in, " new ", true), ElementsAre("KAVRINO_API_KEY=new", "X=1", "KAVRINO_API_KEY=old2"));
  EXPECT_THAT(codexAppServerEnv({"X=1"}, "k", true), ElementsAre("X=1", "KAVRINO_API_KEY=k"));
}

TEST(CodexArgsNamespaces, AddsEachUserServerOnce) {
  const std::string key = "features.code_mode.direct_only_tool_namespaces=";
  // docs appears in two pairs but may be added once. off has just a disabling pair, and kavrino
  // and codex_apps are excluded by name, so docs is the one addition.
  std::vector<std::string> args = {"-c", "mcp_servers.kavrino.command=\"x\"", "-c", "mcp_servers.docs.url=\"u\"",
                                   "-c", "mcp_servers.docs.enabled=true", "-c", "mcp_servers.off.enabled=false",
                                   "-c", "mcp_servers.codex_apps.x=1", "-c", key + "[\"mcp__kavrino\"]"};
  auto out = codexArgsWithUserMCPNamespaces(args);
  EXPECT_EQ(out.back(), key + "[\"mcp__kavrino\",\"mcp__docs\"]");
  // Without the namespace pair, or without user servers, nothing changes.
  std::vector<std::string> noList(args.begin(), args.end() - 2);
  EXPECT_EQ(codexArgsWithUserMCPNamespaces(noList), noList);
  std::vector<std::string> malformed = {"-c", "mcp_servers.docs.url=\"u\"", "-c", key + "not json"};
  EXPECT_EQ(codexArgsWithUserMCPNamespaces(malformed), malformed);
}

TEST(CodexAgentOverrides, ShapesWithoutTester) {
  auto off = codexAgentOverrides("k", false);
  ASSERT_TRUE(off);
  EXPECT_THAT(off->args, ElementsAre("--disable", "multi_agent"));
  // No role file was written, so there is nothing to clean up and the function stays empty.
  EXPECT_FALSE(off->cleanup);
  auto on = codexAgentOverrides("k", false, true);
  ASSERT_TRUE(on);
  // Two for the switch plus five pairs: thread limit, depth limit, explorer, reviewer and hint.
  EXPECT_EQ(on->args.size(), 12u);
  EXPECT_EQ(on->args[0], "--enable");
  EXPECT_THAT(on->args.back(), HasSubstr("Run Roblox playtests yourself in this thread"));
}

TEST(CodexJSONForm, EscapesLikeTheEngineReadsIt) {
  EXPECT_EQ(codexJSONForm(base::Json::array({"<a>&", "l\u2028s\u2029", "\x01"})),
            "[\"\\u003ca\\u003e\\u0026\",\"l\\u2028s\\u2029\",\"\\u0001\"]");
}

TEST(SecretEnvName, Rules) {
  for (auto n : {"KAVRINO_MANAGED_BILLING_AUTH", "GITHUB_TOKEN", "my_secret", "OPENAI_API_KEY", "x_key"})
    EXPECT_TRUE(isSecretEnvName(n)) << n;
  // KEYBOARD contains KEY but does not end in _KEY, so it shows that the rule looks at the ending
  // and not at the bare word.
  for (auto n : {"KAVRINO_USERDATA", "PORT", "KEYBOARD", "KAVRINO_EDGE_URL"}) EXPECT_FALSE(isSecretEnvName(n)) << n;
}

}  // namespace
}  // namespace kavrino::runtimes
