/*
 * Exercises the server list from raw input to launch entries, then the settings file,
 * configuration files and the launch-wrap records. The plain tests build structs in memory and
 * check normalisation and entry building. Those on the UserMCPStore fixture write real files under
 * the test home. The wrap test works on process-wide state, so it removes its own record at the
 * end.
 */
#include "extensions/user_mcp_servers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "agentenv/local_settings.h"
#include "extensions/test_home_for_testing.h"

namespace kavrino::extensions {
namespace user_mcp_servers_test {

using testing_support::TestHome;

// Leaves Type empty on purpose: normalisation must read that as stdio. The server is enabled, so
// it also yields a configuration entry.
userMCPServer stdioServer(const std::string& name, const std::string& command = "node") {
  userMCPServer s;
  s.Name = name;
  s.Enabled = true;
  s.Command = command;
  return s;
}

TEST(UserMCPServerName, Normalises) {
  struct Case {
    const char *in, *want;
  };
  // The last case has 31 characters before its "_", so the cut at 32 leaves a trailing underscore
  // that must be trimmed away. The "___" case shows that a name can normalise to nothing, which
  // makes a server invalid.
  const Case cases[] = {
      {"My Server!!", "my_server"},
      {"Ünïcode", "n_code"},
      {"___", ""},
      {"  Git Hub ", "git_hub"},
      {"git-hub", "git_hub"},
      {"abcdefghijklmnopqrstuvwxyz01234_6789abcd", "abcdefghijklmnopqrstuvwxyz01234"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeUserMCPServerName(c.in), c.want) << c.in;
}

// Each row differs from a valid server in one respect, so a failure, reported by its label, points
// to a single rule.
TEST(UserMCPServer, NormalisationKeepsOrDropsServers) {
  struct Case {
    const char* what;
    userMCPServer in;
    bool valid;
  };
  auto typed = [](const char* type, const char* url) {
    userMCPServer s;
    s.Name = "remote";
    s.Type = type;
    s.URL = url;
    return s;
  };
  // Has no name, so the valid variant below also proves that the preset supplies one.
  userMCPServer obsidianRelative;
  obsidianRelative.Preset = "Obsidian";
  obsidianRelative.VaultPath = "notes/vault";
  userMCPServer obsidian = obsidianRelative;
  // The spaces show that the path is trimmed before the test for a leading "/".
  obsidian.VaultPath = " /home/me/vault ";
  const Case cases[] = {
      {"stdio", stdioServer("a"), true},
      {"stdio without command", stdioServer("a", "  "), false},
      {"reserved name", stdioServer("Kavrino"), false},
      {"reserved harness", stdioServer("kavrino_harness"), false},
      {"SSE is http", typed("SSE", "https://x.example/mcp"), true},
      {"websocket", typed("websocket", "https://x.example/mcp"), false},
      {"ftp URL", typed("http", "ftp://x.example"), false},
      {"capital scheme", typed("http", "HTTP://x.example"), false},
      {"obsidian", obsidian, true},
      {"obsidian relative vault", obsidianRelative, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.normalized().second, c.valid) << c.what;

  // Checks the copy as well as the verdict: the capitalised preset without a type must come out as
  // stdio, with its default name and a trimmed path.
  auto [o, ok] = obsidian.normalized();
  EXPECT_EQ(o.Name, "obsidian");
  EXPECT_EQ(o.Type, "stdio");
  EXPECT_EQ(o.VaultPath, "/home/me/vault");
  auto [h, hok] = typed("streamable-http", "https://x.example/mcp").normalized();
  EXPECT_EQ(h.Type, "http");
}

TEST(UserMCPServer, CleansEnvironmentAndHeaders) {
  userMCPServer s = stdioServer("a");
  // Covers four cases: a padded key whose name was pasted twice in different case, a key holding
  // "=", a blank key, and a value without the prefix whose spaces must survive.
  s.Env = {{" API_KEY ", "api_key=API_KEY= sk-123 "}, {"A=B", "x"}, {"", "y"}, {"OTHER", " keep "}};
  s.Headers = {{"Authorization", "Bearer x"}};
  auto [n, ok] = s.normalized();
  ASSERT_TRUE(ok);
  EXPECT_EQ(n.Env, (StringMap{{"API_KEY", "sk-123"}, {"OTHER", " keep "}}));
  EXPECT_TRUE(n.Headers.empty());  // stdio servers carry no headers
}

TEST(UserMCPServer, ListKeepsFirstOfANameAndAtMostTwenty) {
  // Both names normalise to "git_hub". The different commands reveal which one was kept.
  std::vector<userMCPServer> list = {stdioServer("Git Hub"), stdioServer("git-hub", "other")};
  for (int i = 0; i < 25; ++i) list.push_back(stdioServer("s" + std::to_string(i)));
  auto out = normalizeUserMCPServers(list);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[0].Name, "git_hub");
  EXPECT_EQ(out[0].Command, "node");
  // Place 0 goes to "git_hub" and the duplicate takes none, so places 1 to 19 hold s0 to s18, and
  // s19 to s24 fall past the limit.
  EXPECT_EQ(out[19].Name, "s18");
}

// Normalises before building entries, as the entry builder expects canonical types: "plain" has no
// type until then.
TEST(UserMCPServer, EntriesOfEnabledServers) {
  userMCPServer off = stdioServer("off");
  off.Enabled = false;
  userMCPServer web;
  web.Name = "web";
  web.Enabled = true;
  web.Type = "http";
  web.URL = "https://x.example/mcp";
  web.Headers = {{"X-Key", "v"}};
  userMCPServer notes;
  notes.Name = "notes";
  notes.Enabled = true;
  notes.Preset = "obsidian";
  notes.VaultPath = "/vault";
  notes.ReadOnly = true;
  auto list = normalizeUserMCPServers({stdioServer("plain"), off, web, notes});
  auto out = userMCPConfigEntries(list);
  EXPECT_TRUE(out.wraps.empty());
  // Compares text, so the order in which the members are added matters here, as does the empty
  // "args" array.
  EXPECT_EQ(base::dumpJson(out.entries["plain"]), R"({"type":"stdio","command":"node","args":[]})");
  EXPECT_FALSE(out.entries.contains("off"));
  EXPECT_EQ(base::dumpJson(out.entries["web"]), R"({"type":"http","url":"https://x.example/mcp","headers":{"X-Key":"v"}})");
  auto args = out.entries["notes"]["args"];
  EXPECT_EQ(base::dumpJson(args), R"(["obsidian-mcp","/vault","--read-only"])");
  // The command is the path of the running test program, so only its being absolute can be
  // checked.
  EXPECT_EQ(out.entries["notes"]["command"].get<std::string>().front(), '/');
}

class UserMCPStore : public TestHome {};

// Saves unrelated settings first, then replaces the server list and checks that both survive side
// by side.
TEST_F(UserMCPStore, SetKeepsOtherSettingsAndReadsBackNormalised) {
  agentenv::desktopLocalSettings before;
  before.addKavrinoMCPServer = false;
  before.renderStyle = base::Json{{"style", "toon"}};
  ASSERT_TRUE(agentenv::writeDesktopLocalSettings(before));
  // The three records take different routes: the first is cleaned and kept, the second decodes but
  // fails normalisation because of its type, and the third does not decode at all.
  std::vector<base::Json> raw = {
      base::Json{{"name", "My Server!!"}, {"enabled", true}, {"command", "node"}, {"env", {{"TOKEN", "TOKEN=abc"}}}},
      base::Json{{"name", "bad"}, {"enabled", true}, {"type", "websocket"}, {"url", "https://x"}},
      base::Json{{"name", 7}},  // wrong type: dropped
  };
  ASSERT_TRUE(setUserMCPServers(raw));
  auto settings = agentenv::readDesktopLocalSettings();
  EXPECT_EQ(settings.addKavrinoMCPServer, std::optional<bool>(false));
  ASSERT_TRUE(settings.renderStyle);
  auto servers = readUserMCPServers();
  // Only "my_server" is left, which shows that bad records are dropped without failing the save.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Name, "my_server");
  EXPECT_EQ(servers[0].Env.at("TOKEN"), "abc");
  ASSERT_TRUE(setUserMCPServers({}));
  // Looks at the raw file text, because reading back an empty list would not show whether the
  // member itself is gone.
  EXPECT_EQ(base::readFile(settingsPath())->find("mcp_servers"), std::string::npos);
}

TEST_F(UserMCPStore, FileEntriesAndFingerprints) {
  std::string path = root() + "/tmp/kavrino-mcp-config-p1-x-1.json";
  // Holds one reserved and one user entry, so the filter has something to drop and something to
  // keep.
  base::Json doc = {{"mcpServers",
                     {{"kavrino", {{"command", "self"}}},
                      {"b", {{"type", "stdio"}, {"command", "node"}, {"args", base::Json::array()}}}}}};
  ASSERT_TRUE(base::atomicWriteFile(path, base::dumpJson(doc)));
  auto entries = mcpConfigUserServers(path);
  ASSERT_TRUE(entries);
  EXPECT_FALSE(entries->contains("kavrino"));
  // Built in memory in another member order, the same content fingerprints the same.
  base::Json built = base::Json::object();
  // Adds args, command and type in the reverse of their order in the file; equal fingerprints
  // therefore depend on the sorted keys.
  built["b"] = base::Json{{"args", base::Json::array()}, {"command", "node"}, {"type", "stdio"}};
  EXPECT_EQ(userMCPEntriesFingerprint(*entries), userMCPEntriesFingerprint(built));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(userMCPEntriesFingerprint(*entries).size(), 64u);
  EXPECT_FALSE(mcpConfigUserServers(root() + "/missing.json"));
  EXPECT_EQ(userMCPEntriesFingerprint(base::Json::object()), "");
}

TEST(UserMCPBatchWraps, EmptyRecordForgetsAndUnwrapNeedsOwnWrap) {
  // Stored with a padded path and looked up without the padding, so both sides must trim to the
  // same key.
  setUserMCPConfigBatchWraps(" /tmp/a.json ", {{"s", {"cmd", "/c", "tool", "x"}}});
  ASSERT_TRUE(userMCPConfigBatchWraps("/tmp/a.json"));
  // A copy of the record, so the unwrapping below does not depend on the shared map.
  agentenv::LaunchWraps wraps = *userMCPConfigBatchWraps("/tmp/a.json");
  auto [cmd, args] = unwrapOwnBatchWrap(wraps, "s", "cmd", {"/C", "tool", "x"});
  EXPECT_EQ(cmd, "cmd");  // "/C" differs from the recorded "/c": not our wrap
  auto [cmd2, args2] = unwrapOwnBatchWrap(wraps, "s", "cmd", {"/c", "tool", "x"});
  EXPECT_EQ(cmd2, "tool");
  EXPECT_EQ(args2, std::vector<std::string>{"x"});
  // Tests forgetting through an empty record and also leaves the shared map without this path for
  // other tests.
  setUserMCPConfigBatchWraps("/tmp/a.json", {});
  EXPECT_FALSE(userMCPConfigBatchWraps("/tmp/a.json"));
}

}  // namespace user_mcp_servers_test
}  // namespace kavrino::extensions
