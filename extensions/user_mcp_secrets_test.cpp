/*
 * Exercises the secret store, the configuration files built from it, the Claude launch environment
 * and the Codex snapshot cleanup against a temporary home. Tests that need a file go through
 * writeConfig, which stores the settings, converts them to references and writes the result, so
 * later calls see both the settings and the file. The store is shared by the whole process, so the
 * fixture resets it before each of its tests.
 */
#include "extensions/user_mcp_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "extensions/test_home_for_testing.h"

namespace kavrino::extensions {
namespace user_mcp_secrets_test {

class UserMCPSecrets : public testing_support::TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    resetUserMCPSecretsForTesting();
  }
  // Stores the servers and writes a configuration file the way a turn does.
  std::string writeConfig(const std::vector<base::Json>& servers, const std::string& name = "c") {
    // This replaces the stored settings as well as producing a file, so after a second call
    // userMCPConfigCurrent judges earlier files against the newer settings.
    EXPECT_TRUE(setUserMCPServers(servers));
    auto entries = userMCPConfigFileEntries(readUserMCPServers());
    EXPECT_FALSE(entries.failed);
    base::Json all = entries.entries;
    // Adds an entry that is not among the user's servers. userMCPConfigCurrent can hold for this
    // file only if that entry stays out of the fingerprint.
    all["kavrino"] = base::Json{{"command", "self"}};
    std::string path = root() + "/tmp/kavrino-mcp-config-p1-" + name + "-1.json";
    EXPECT_TRUE(base::atomicWriteFile(path, base::dumpJson(base::Json{{"mcpServers", all}}), {.mode = 0600}));
    // The wraps are recorded by path, outside the JSON; userMCPConfigCurrent and
    // sameUserMCPServers look them up with the same path.
    setUserMCPConfigBatchWraps(path, entries.wraps);
    return path;
  }
  static base::Json stdio(const std::string& name, const std::string& key, const std::string& value) {
    return {{"name", name}, {"enabled", true}, {"command", "node"}, {"env", {{key, value}}}};
  }
};

TEST_F(UserMCPSecrets, ReferencesDependOnAllFourInputs) {
  auto ref = [](const char* s, const char* f, const char* k, const char* v) { return *userMCPSecretRef(s, f, k, v); };
  std::string a = ref("s", "env", "K", "value");
  // 37 is 2 for "${", 14 for the prefix, 20 hex digits and 1 for "}".
  EXPECT_EQ(a.size(), 37u);
  EXPECT_TRUE(a.starts_with("${KAVRINO_MCP_S_") && a.ends_with("}"));
  EXPECT_EQ(a.find_first_of("abcdef"), std::string::npos);  // upper-case hex
  EXPECT_EQ(a, ref("s", "env", "K", "value"));
  // Each variant changes one input and keeps the other three, so a part left out of the hash would
  // show up as an equal reference.
  for (const auto& other : {ref("t", "env", "K", "value"), ref("s", "headers", "K", "value"),
                            ref("s", "env", "L", "value"), ref("s", "env", "K", "value2")})
    EXPECT_NE(a, other);
  EXPECT_EQ(resolveUserMCPSecret(a), (std::pair<std::string, bool>("value", true)));
}

TEST_F(UserMCPSecrets, ResolveAndRedact) {
  // "sixsix" has 6 bytes and just reaches the redaction limit; "fivef" has 5 and stays visible in
  // the last check, although it has a reference too.
  std::string made = *userMCPSecretRef("s", "env", "K", "sixsix");
  (void)*userMCPSecretRef("s", "env", "J", "fivef");
  struct Case {
    std::string text, value;
    bool found;
  };
  const Case cases[] = {
      {made, "sixsix", true},
      {"${KAVRINO_MCP_S_", "${KAVRINO_MCP_S_", true},  // no closing brace: not a reference
      {"${KAVRINO_MCP_S_0123}", "", false},              // made by no one here
      {"plain", "plain", true},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveUserMCPSecret(c.text), std::pair(c.value, c.found)) << c.text;
  EXPECT_EQ(redactUserMCPSecrets("a sixsix b fivef sixsix"), "a <redacted> b fivef <redacted>");
}

TEST_F(UserMCPSecrets, FailingRandomSourceFailsTheEntries) {
  ASSERT_TRUE(setUserMCPServers({stdio("s", "TOKEN", "secret-value")}));
  // The flag is used up by the first conversion, so the second one makes a key and succeeds with
  // the same settings.
  failNextUserMCPSecretKeyForTesting();
  EXPECT_TRUE(userMCPConfigFileEntries(readUserMCPServers()).failed);
  EXPECT_FALSE(userMCPConfigFileEntries(readUserMCPServers()).failed);  // a later key works
}

TEST_F(UserMCPSecrets, ClaudeEnvironmentCarriesValuesAndEnvFile) {
  std::string path = writeConfig({stdio("s", "TOKEN", "secret-value"),
                                  {{"name", "web"}, {"enabled", true}, {"type", "http"}, {"url", "http://h/"},
                                   {"headers", {{"Authorization", "Bearer hdr-secret"}}}}});
  std::string text = *base::readFile(path);
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_EQ(text.find("hdr-secret"), std::string::npos);
  auto names = userMCPConfigSecretRefs(path);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(userMCPConfigServersWithSecrets(path), (std::vector<std::string>{"s", "web"}));

  // The old CLAUDE_ENV_FILE entry is there to show replacement: a count of 1 below means it was
  // overwritten, not joined by a second entry that could compete with it.
  auto [env, failures] = claudeUserMCPSecretEnv({"PATH=/bin", "CLAUDE_ENV_FILE=/old"}, path);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("CLAUDE_ENV_FILE="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_ENV_FILE=" + path + ".env.sh"), env.end());
  for (const auto& n : names) {
    auto [value, found] = resolveUserMCPSecret("${" + n + "}");
    EXPECT_NE(std::find(env.begin(), env.end(), n + "=" + value), env.end()) << n;
  }
  struct stat st {};
  ASSERT_EQ(::stat((path + ".env.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::readFile(path + ".env.sh"), claudeMCPEnvFileContent(names));
  EXPECT_EQ(claudeMCPEnvFileContent({"A"}), "# Kavrino: keep MCP server secrets out of shell commands\nA=''\n");
}

TEST_F(UserMCPSecrets, NoReferencesLeaveTheEnvironmentAlone) {
  // A server without env or headers yields no reference names, so the function returns before the
  // write and no env file appears beside the configuration.
  std::string path = writeConfig({{{"name", "s"}, {"enabled", true}, {"command", "node"}}});
  auto [env, failures] = claudeUserMCPSecretEnv({"PATH=/bin"}, path);
  EXPECT_EQ(env, std::vector<std::string>{"PATH=/bin"});
  EXPECT_NE(::access((path + ".env.sh").c_str(), F_OK), 0);
}

TEST_F(UserMCPSecrets, EnvFileFailureStartsWithoutSecretsAndNamesTheServers) {
  std::string path = writeConfig({stdio("s", "TOKEN", "secret-value")});
  auto saved = writeClaudeMCPEnvFileHook;
  writeClaudeMCPEnvFileHook = [](const std::string&, const std::string&) { return base::Status(base::fail("disk full")); };
  auto [env, failures] = claudeUserMCPSecretEnv({"PATH=/bin"}, path);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the failing hook in place for later tests.
  writeClaudeMCPEnvFileHook = saved;
  EXPECT_EQ(env, std::vector<std::string>{"PATH=/bin"});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Server, "s");
}

TEST_F(UserMCPSecrets, CurrencyFollowsTheSettings) {
  std::string path = writeConfig({stdio("s", "TOKEN", "secret-value")});
  EXPECT_TRUE(userMCPConfigCurrent(path));
  // A second file with the same settings gets the same references because the key has not changed
  // in between; only the path differs.
  std::string same = writeConfig({stdio("s", "TOKEN", "secret-value")}, "d");
  EXPECT_TRUE(sameUserMCPServers(path, same));
  // Only the settings change here, not the file: the new value hashes to another name, so the file
  // no longer matches.
  ASSERT_TRUE(setUserMCPServers({stdio("s", "TOKEN", "other-value")}));
  EXPECT_FALSE(userMCPConfigCurrent(path));
  base::Json off = stdio("s", "TOKEN", "secret-value");
  // Switching the server off with its old value also makes the file stale, since it still lists a
  // server the settings no longer give.
  off["enabled"] = false;
  ASSERT_TRUE(setUserMCPServers({off}));
  EXPECT_FALSE(userMCPConfigCurrent(path));
  std::string empty1 = writeConfig({}, "e1"), empty2 = writeConfig({}, "e2");
  EXPECT_TRUE(sameUserMCPServers(empty1, empty2));
  EXPECT_FALSE(sameUserMCPServers(path, empty1));
}

TEST(UserMCPLiteralNames, Table) {
  struct Case {
    const char* name;
    bool literal;
  };
  // Lower-case names check the case folding, and the KAVRINO_MCP_S_ row checks that the exclusion
  // beats the general KAVRINO_ rule.
  const Case cases[] = {{"openai_api_key", true}, {"PATH", true},        {"kavrino_token", true},
                        {"KAVRINO_MCP_S_ABC", false}, {"GITHUB_TOKEN", false}, {"dyld_x", true}};
  for (const auto& c : cases) EXPECT_EQ(codexUserMCPEnvNameLiteral(c.name), c.literal) << c.name;
}

TEST_F(UserMCPSecrets, ShellSnapshotsHoldingSecretsAreRemoved) {
  // The values have 7 and 8 characters, one on each side of the snapshot limit. The snapshot a.sh
  // contains the 7-character value followed by x, so neither value condemns it.
  ASSERT_TRUE(setUserMCPServers({stdio("s", "SHORT", "1234567"), stdio("t", "LONG", "12345678")}));
  std::string dir = root() + "/codex/shell_snapshots";
  ASSERT_TRUE(base::makeDirs(dir, 0700));
  auto put = [&](const char* name, const char* text) {
    EXPECT_TRUE(base::atomicWriteFile(dir + "/" + name, text));
    return dir + "/" + name;
  };
  std::string shortOnly = put("a.sh", "export X=1234567x");
  std::string longValue = put("b.sh", "export X=12345678");
  // Holds no stored value at all; the reference prefix alone is enough for deletion.
  std::string refName = put("c.sh", "export KAVRINO_MCP_S_0123=''");
  ASSERT_EQ(::symlink(refName.c_str(), (dir + "/link.sh").c_str()), 0);
  ASSERT_TRUE(base::makeDirs(dir + "/sub", 0700));
  // Two deletions, b.sh and c.sh. The link and the subdirectory are not regular files, so
  // readCodexSnapshotFile gives nothing for them and they are passed over.
  EXPECT_EQ(removeCodexShellSnapshotsWithSecrets(codexHomeCandidates()), 2);
  EXPECT_EQ(::access(shortOnly.c_str(), F_OK), 0);
  EXPECT_NE(::access(longValue.c_str(), F_OK), 0);
  EXPECT_NE(::access(refName.c_str(), F_OK), 0);
  struct stat st {};
  // lstat looks at the link itself; its target c.sh is gone by now, so stat would fail even though
  // the link is still there.
  EXPECT_EQ(::lstat((dir + "/link.sh").c_str(), &st), 0);  // a link is left alone
}

TEST_F(UserMCPSecrets, CodexHomesWithoutDuplicates) {
  // The blanks check the trimming, and .CODEX against the default .codex checks the
  // case-insensitive comparison; the one result keeps the spelling from CODEX_HOME.
  base::env::set("CODEX_HOME", " " + root() + "/home/.CODEX ");
  EXPECT_EQ(codexHomeCandidates(), std::vector<std::string>{root() + "/home/.CODEX"});
}

}  // namespace user_mcp_secrets_test
}  // namespace kavrino::extensions
