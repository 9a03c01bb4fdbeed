/*
 * Checks how the MCP servers of a turn's JSON file are handed to Codex: the names they run under,
 * what gets switched off in the user's config.toml, and which values travel as arguments or as
 * environment. LaunchPlan tests write the files under the fixture's root, build a plan and compare
 * names, disabled lists and fingerprints. UserPlan tests pin the helper's path through a
 * process-wide hook, then compare the override text with the secret environment that has to go
 * with it. CodexConfigNames feeds TOML text straight to the readers.
 */
#include "extensions/codex_launch_plan.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "extensions/test_home_for_testing.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"

namespace kavrino::extensions {
namespace codex_launch_plan_test {

// Drops the "-c" flags and ends each other argument with a newline, so a whole override list
// compares as one text in its original order. Tests that care about the flags look at the list
// itself.
std::string argsText(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args)
    if (a != "-c") out += a + "\n";
  return out;
}

class LaunchPlan : public testing_support::TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    ASSERT_TRUE(base::makeDirs(root() + "/codex", 0700));
  }
  void writeCodexConfig(const std::string& text) {
    ASSERT_TRUE(base::atomicWriteFile(root() + "/codex/config.toml", text));
  }
  // A turn's MCP configuration file holding these user servers.
  std::string mcpConfig(const base::Json& servers) {
    base::Json doc = {{"mcpServers", servers}};
    // Set after the caller's servers, so a "kavrino" entry among them would be overwritten.
    // userServerNames() is expected to leave this one out.
    doc["mcpServers"]["kavrino"] = {{"command", "/bin/kavrino-ruroz"}, {"args", {"mcp"}}};
    // The counter gives mcp-1.json, then mcp-2.json, so two plans in one test don't share a file.
    std::string path = root() + "/tmp/mcp-" + std::to_string(++n_) + ".json";
    EXPECT_TRUE(base::atomicWriteFile(path, doc.dump()));
    return path;
  }
  codexMCPLaunchPlan plan(const std::string& path, bool credits = false) {
    return buildCodexMCPLaunchPlanFrom(path, readCodexConfigMCPServers, credits);
  }
  int n_ = 0;
};

TEST_F(LaunchPlan, NoCodexConfigRunsEverythingUnderItsOwnName) {
  std::string path = mcpConfig({{"github", {{"command", "gh"}}}, {"web", {{"url", "https://w"}}}});
  auto p = plan(path);
  EXPECT_EQ(p.productName(), "kavrino");
  EXPECT_EQ(p.userServerNames(), (std::vector<std::string>{"github", "web"}));
  EXPECT_TRUE(p.disabled.empty());
  EXPECT_TRUE(p.inlineDisableOverrides().empty());
  // The fingerprint follows the names only.
  auto other = plan(mcpConfig({{"github", {{"command", "other"}}}, {"web", {{"url", "https://x"}}}}));
  EXPECT_EQ(other.fingerprint(), p.fingerprint());
  EXPECT_NE(plan(mcpConfig({{"github", {{"command", "gh"}}}})).fingerprint(), p.fingerprint());
}

TEST_F(LaunchPlan, CodexConfigServersAreSwitchedOffOrAliased) {
  // C++ turns the doubled backslash into one, so TOML reads the bell key with the control
  // character U+0007 at its end; that server is expected in neither disabled nor inlineDisabled.
  // The kavrino block has a url instead of the product's command, so it counts as the user's and
  // the product has to take an alias.
  writeCodexConfig(
      "# Kavrino managed MCP server. This block is maintained by Kavrino.\n"
      "[mcp_servers.kavrino_harness]\ncommand = \"x\"\n"
      "[mcp_servers.github]\ncommand = \"gh\"\n"
      "[mcp_servers.\"my.dotted\"]\ncommand = \"d\"\n"
      "[mcp_servers.\"bell\\u0007\"]\ncommand = \"b\"\n"
      "[mcp_servers.kavrino]\nurl = \"https://mine\"\n");
  const std::string longName = "abcdefghij_klmnopqr_stuvwxyz_01";  // 31 bytes
  std::string path = mcpConfig({{"github", {{"command", "gh2"}}}, {longName, {{"command", "l"}}}});
  writeCodexConfig(base::readFile(root() + "/codex/config.toml").value() + "[mcp_servers." + longName +
                   "]\ncommand = \"l\"\n");
  auto p = plan(path);
  std::string kavrinoAlias = codexMCPLaunchAlias("kavrino", 0);
  EXPECT_EQ(p.launchName, kavrinoAlias);
  EXPECT_TRUE(agentenv::isKavrinoMCPLaunchName(kavrinoAlias));
  std::string githubAlias = codexMCPLaunchAlias("github", 0);
  EXPECT_TRUE(base::startsWith(githubAlias, "github_kavrino_"));
  // "github" has 6 bytes and "_kavrino_" 9, which leaves 4 for the suffix: 6 + 9 + 4 = 19.
  EXPECT_EQ(githubAlias.size(), 19u);
  std::string longAlias = codexMCPLaunchAlias(longName, 0);
  // The same 13-byte tail on this 31-byte name would make 44, so the name is cut to its first 19
  // bytes and the alias comes to 32.
  EXPECT_EQ(longAlias.substr(0, 19), "abcdefghij_klmnopqr");
  EXPECT_EQ(longAlias.size(), 32u);
  EXPECT_EQ(p.userServerNames(), (std::vector<std::string>{longAlias, githubAlias}));
  EXPECT_EQ(p.userServers[githubAlias]["command"], "gh2");
  EXPECT_EQ(p.disabled, (std::vector<std::string>{longName, "github", "kavrino", "kavrino_harness"}));
  EXPECT_EQ(p.inlineDisabled, (std::vector<std::string>{"my.dotted"}));
  // A dot in a name would read as a separator in a dotted key path, so this server is switched off
  // through a table value with its key in quotes.
  EXPECT_EQ(p.inlineDisableOverrides(),
            (std::vector<std::string>{"-c", "mcp_servers={\"my.dotted\"={enabled=false}}"}));
  // On credits the harness runs under its own name.
  EXPECT_EQ(plan(path, true).disabled, (std::vector<std::string>{longName, "github", "kavrino"}));
  EXPECT_EQ(tomlQuotedKey("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST_F(LaunchPlan, ManagedSectionIsNeitherAliasedNorDisabledAndCommentsKeepThePlanCurrent) {
  // Unlike the url block in the test above, this one runs the product's helper with "mcp", so it
  // is taken for the product's own entry and needs no alias.
  writeCodexConfig(
      "# Kavrino managed MCP server. This block is maintained by Kavrino.\n"
      "[mcp_servers.kavrino]\ncommand = \"/x/kavrino-ruroz-helper\"\nargs = [\"mcp\"]\n");
  std::string path = mcpConfig(base::Json::object());
  auto p = plan(path);
  EXPECT_EQ(p.productName(), "kavrino");
  EXPECT_TRUE(p.disabled.empty());
  auto stat = statCodexHomeConfig();
  EXPECT_TRUE(stat.exists);
  auto same = codexMCPPlanStillCurrent(path, p.fingerprint(), false, stat);
  EXPECT_TRUE(same.current);
  writeCodexConfig(base::readFile(root() + "/codex/config.toml").value() + "# just a note\n");
  // The old stat goes in with an edited file: the digest differs, but a TOML comment adds no
  // server, so the fingerprint still matches. The new stat that comes back is the starting point
  // of the next check.
  auto comment = codexMCPPlanStillCurrent(path, p.fingerprint(), false, stat);
  EXPECT_TRUE(comment.current);
  EXPECT_NE(comment.stat.digest, stat.digest);
  writeCodexConfig("[mcp_servers.new_one]\ncommand = \"n\"\n");
  EXPECT_FALSE(codexMCPPlanStillCurrent(path, p.fingerprint(), false, comment.stat).current);
}

TEST(CodexConfigNames, ReadsEveryWayOfDefiningAServer) {
  // a comes from an inline table, b.c from a quoted key, d from a dotted key and e from a header
  // one level deeper. mcp_servers under [other] belongs to that table and must not count. Strict
  // TOML refuses to reopen an inline table, yet names are expected from both places.
  EXPECT_EQ(codexUserConfigMCPServerNames("mcp_servers = { a = { command = \"x\" }, \"b.c\" = {} }\n"
                                          "[mcp_servers]\nd.command = \"y\"\n[mcp_servers.e.env]\nX = \"1\"\n"
                                          "[other]\nmcp_servers = 1\n"),
            (std::vector<std::string>{"a", "b.c", "d", "e"}));
  EXPECT_TRUE(codexUserConfigMCPServerNames("a = \"open\n").empty());
  struct Case {
    const char* text;
    bool owned;
  };
  // The product's command under a [mcp_servers.kavrino] header is not the user's, but the same
  // command written as a dotted key is. When the text does not parse, the two broken lines show
  // that the outcome turns on the name kavrino occurring in it.
  const Case cases[] = {
      {"", false},
      {"[mcp_servers.kavrino]\nurl = \"https://x\"\n", true},
      {"[mcp_servers.kavrino]\ncommand = \"kavrino-ruroz\"\n", false},
      {"mcp_servers.kavrino = { url = \"x\" }\n", true},
      {"mcp_servers = { kavrino = { url = \"x\" } }\n", true},
      {"[mcp_servers]\nkavrino.command = \"kavrino-ruroz\"\n", true},
      {"broken = \"kavrino\n", true},
      {"broken = \"open\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(codexConfigHasUserOwnedKavrino(c.text), c.owned) << c.text;
}

class UserPlan : public testing_support::TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    // The hook is a process-wide variable, so it is put back in TearDown, also after EdgeCases has
    // replaced it a second time.
    saved_ = codexUserMCPOwnExecutable;
    codexUserMCPOwnExecutable = [] { return std::string("/opt/k/kavrino-ruroz"); };
  }
  void TearDown() override {
    codexUserMCPOwnExecutable = saved_;
    TestHome::TearDown();
  }
  std::string ref(const std::string& server, const std::string& field, const std::string& key, const std::string& v) {
    std::string r = userMCPSecretRef(server, field, key, v).value();
    // Cuts "${" in front and "}" at the end: "${AB}" has 5 characters, and substr(2, 2) gives AB.
    return r.substr(2, r.size() - 3);
  }
  std::function<std::string()> saved_;
};

TEST_F(UserPlan, SecretsTravelByNameOnly) {
  std::string headerRef = userMCPSecretRef("web", "headers", "Authorization", "Bearer tok-123456").value();
  // The entries take different routes. web has a url, so its command is dropped, and so is the
  // header with a space in its name. fwd passes API_KEY under its own name; fwd2 has another value
  // for that name and needs a reference. nothing has neither command nor url and, like Upper,
  // yields no overrides.
  base::Json servers = {
      {"web", {{"url", "https://w/<x>"}, {"headers", {{"Authorization", headerRef}, {"bad name", "x"}}}, {"command", "ignored"}}},
      {"lit", {{"command", "node"}, {"args", {"srv.mjs"}}, {"env", {{"OPENAI_API_KEY", "sk-live-abcdef"}}}}},
      {"fwd", {{"command", "node"}, {"env", {{"API_KEY", "k-111111"}}}}},
      {"fwd2", {{"command", "node"}, {"env", {{"API_KEY", "k-222222"}}}}},
      {"Upper", {{"command", "x"}}},
      {"nothing", {{"args", {"a"}}}},
  };
  auto plan = codexUserMCPPlan(servers, std::nullopt);
  std::string wRef = ref("web", "headers", "Authorization", "Bearer tok-123456");
  std::string litRef = ref("lit", "shim", "OPENAI_API_KEY", "sk-live-abcdef");
  std::string fwd2Ref = ref("fwd2", "shim", "API_KEY", "k-222222");
  auto fixed = [](const std::string& n) {
    return "mcp_servers." + n + ".enabled=true\nmcp_servers." + n + ".required=false\nmcp_servers." + n +
           ".default_tools_approval_mode=\"auto\"\nmcp_servers." + n + ".startup_timeout_sec=30\nmcp_servers." + n +
           ".tool_timeout_sec=300\n";
  };
  // Where a variable can't go by its own name, the helper becomes the command: mcp-env-exec takes
  // NAME=reference, "--", then the real command and its arguments. Servers come in name order.
  // After them each variable of secretEnv is blanked in the shell policy, so the values don't
  // carry over to shell commands.
  EXPECT_EQ(argsText(plan.overrides),
            "mcp_servers.fwd.command=\"node\"\nmcp_servers.fwd.args=[]\nmcp_servers.fwd.env_vars=[\"API_KEY\"]\n" +
                fixed("fwd") +
                "mcp_servers.fwd2.command=\"/opt/k/kavrino-ruroz\"\nmcp_servers.fwd2.args=[\"mcp-env-exec\",\"API_KEY=" +
                fwd2Ref + "\",\"--\",\"node\"]\nmcp_servers.fwd2.env_vars=[\"" + fwd2Ref + "\"]\n" + fixed("fwd2") +
                "mcp_servers.lit.command=\"/opt/k/kavrino-ruroz\"\nmcp_servers.lit.args=[\"mcp-env-exec\","
                "\"OPENAI_API_KEY=" + litRef + "\",\"--\",\"node\",\"srv.mjs\"]\nmcp_servers.lit.env_vars=[\"" + litRef +
                "\"]\n" + fixed("lit") + "mcp_servers.web.url=\"https://w/\\u003cx\\u003e\"\n"
                "mcp_servers.web.env_http_headers.Authorization=\"" + wRef + "\"\n" + fixed("web") +
                "shell_environment_policy.set.API_KEY=\"\"\nshell_environment_policy.set." + fwd2Ref +
                "=\"\"\nshell_environment_policy.set." + litRef + "=\"\"\nshell_environment_policy.set." + wRef +
                "=\"\"\nfeatures.shell_snapshot=false\nfeatures.shell_snapshot_v2=false\n");
  EXPECT_EQ(plan.secretEnv, (std::map<std::string, std::string>{{"API_KEY", "k-111111"},
                                                                {fwd2Ref, "k-222222"},
                                                                {litRef, "sk-live-abcdef"},
                                                                {wRef, "Bearer tok-123456"}}));
  // Process arguments can show up in process listings, so these values belong in secretEnv and
  // must not appear in an override.
  for (const auto& a : plan.overrides) {
    EXPECT_EQ(a.find("tok-123456"), std::string::npos) << a;
    EXPECT_EQ(a.find("sk-live"), std::string::npos) << a;
    EXPECT_EQ(a.find("k-111111"), std::string::npos) << a;
  }
  // Two calls agree, so the overrides and the environment name the same variables.
  auto again = codexUserMCPPlan(servers, std::nullopt);
  EXPECT_EQ(again.overrides, plan.overrides);
  EXPECT_EQ(again.secretEnv, plan.secretEnv);
}

TEST_F(UserPlan, EdgeCases) {
  // A URL server without headers: its url and the five fixed pairs, no blanks, no secrets.
  auto url = codexUserMCPPlan({{"web", {{"url", "https://w"}}}}, std::nullopt);
  // One url and five fixed settings, each with its "-c": 6 * 2 = 12. So the
  // features.shell_snapshot lines are absent too.
  EXPECT_EQ(url.overrides.size(), 12u);
  EXPECT_TRUE(url.secretEnv.empty());
  // Same value forwarded twice: one env_vars name, blanked once.
  auto same = codexUserMCPPlan({{"a", {{"command", "x"}, {"env", {{"K", "v"}}}}}, {"b", {{"command", "y"}, {"env", {{"K", "v"}}}}}},
                               std::nullopt);
  EXPECT_EQ(std::count(same.overrides.begin(), same.overrides.end(), "shell_environment_policy.set.K=\"\""), 1);
  EXPECT_EQ(same.secretEnv.size(), 1u);
  // An unknown helper path: the server starts without its variables.
  codexUserMCPOwnExecutable = [] { return std::string(); };
  auto noHelper = codexUserMCPPlan({{"lit", {{"command", "node"}, {"env", {{"OPENAI_API_KEY", "v"}}}}}}, std::nullopt);
  // Position 0 means the text begins this way, and enabled right after args shows that no env_vars
  // line stands between them.
  EXPECT_EQ(argsText(noHelper.overrides).find("mcp_servers.lit.command=\"node\"\nmcp_servers.lit.args=[]\nmcp_servers.lit.enabled"), 0u);
  EXPECT_TRUE(noHelper.secretEnv.empty());
  // A reference this process never made drops the variable.
  auto stale = codexUserMCPPlan({{"s", {{"command", "x"}, {"env", {{"K", "${KAVRINO_MCP_S_00000000000000000000}"}}}}}},
                                std::nullopt);
  EXPECT_EQ(argsText(stale.overrides).find("env_vars"), std::string::npos);
  // Text that is not UTF-8 leaves the server out; controls and DEL are escaped.
  EXPECT_TRUE(codexUserMCPPlan({{"s", {{"command", "x\xff"}}}}, std::nullopt).overrides.empty());
  // The three bytes E2 80 A8 are one character, U+2028, and so give one escape.
  EXPECT_EQ(codexJSONForm(base::Json("a\x7f\x01\xe2\x80\xa8")), "\"a\\u007f\\u0001\\u2028\"");
}

TEST_F(UserPlan, LaunchEnvironmentIsSortedNameValueEntries) {
  std::string path = root() + "/tmp/cfg.json";
  ASSERT_TRUE(base::atomicWriteFile(
      path, R"({"mcpServers":{"kavrino":{"command":"k"},"b":{"command":"x","env":{"TOKEN":"t-1"}},"a":{"command":"y","env":{"ZED":"z"}}}})"));
  auto plan = buildCodexMCPLaunchPlanFrom(path, buildCodexMCPLaunchPlanWithoutUserConfig);
  // TOKEN belongs to server b and ZED to server a, so the order follows the variable names and not
  // the servers.
  EXPECT_EQ(codexUserMCPLaunchEnvForPlan(plan), (std::vector<std::string>{"TOKEN=t-1", "ZED=z"}));
  EXPECT_TRUE(codexUserMCPLaunchEnvForPlan(codexMCPLaunchPlan{}).empty());
}

}  // namespace codex_launch_plan_test
}  // namespace kavrino::extensions
