#include "agentenv/mcp_config_file.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "agentenv/agent_files.h"
#include "agentenv/playtest_pref.h"
#include "agentenv/prompt_fakes_test.h"
#include "agentenv/session_manager.h"
#include "mcp/session_key.h"
#include "platform/executable.h"

namespace kavrino::agentenv {
namespace mcp_config_file_test {

using namespace testing_support;

const std::string kKey = "kavrino_test_key";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string golden(const std::string& name) {
  return readWhole(base::joinPath(base::dirName(__FILE__), "testdata/mcp_config_" + name + ".json"));
}

class MCPConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = mcpConfigHooks();
    base::env::set("KAVRINO_USERDATA", tmp_ / "userdata");
    CleanupMCPConfigs();
  }
  void TearDown() override {
    CleanupMCPConfigs();
    mcpConfigHooks() = saved_;
    base::env::unset("KAVRINO_USERDATA");
  }
  // The file with the run's folders, executable and random log number replaced by
  // placeholders, as the golden files spell them.
  std::string normalised(const std::string& path) {
    std::string text = readWhole(path);
    text = base::replaceAll(text, tmp_ / "userdata", "$USERDATA");
    text = base::replaceAll(text, tmp_.path(), "$TMP");
    text = base::replaceAll(text, *platform::currentExecutablePath(), "$EXE");
    RE2::GlobalReplace(&text, R"((kavrino-mcp-log-[A-Za-z0-9_-]+)-\d+\.log)", R"(\1-N.log)");
    return text + "\n";
  }
  desktopwire::InferenceRequest request(const std::string& provider, const std::string& chat, int64_t index) {
    desktopwire::InferenceRequest r;
    r.Provider = provider;
    r.SessionID = chat;
    r.MessageIndex = index;
    r.APIKey = kKey;
    return r;
  }

  ScopedTempDir tmp_;
  MCPConfigHooks saved_;
};

TEST_F(MCPConfigTest, EachKindOfTurnMatchesItsGoldenFile) {
  // A Claude turn with a source-control state and a preference file.
  auto claudeSession = session::NewClaudeSession("chat/with space", "/work/game");
  auto req = request("claude", "chat/with space", 3);
  req.ProjectDir = "/work/game";
  req.SourcecontrolState = base::Json::parse(
      R"j({"ServerScriptService.Main":{"scriptType":"Script","localPath":"/p/Main.lua","originalContent":"print(1)",
          "updatedAt":17,"adopted":false,"placeId":""}})j");
  ASSERT_TRUE(writeSessionAutoPlaytestFile("chat/with space", false, false));
  auto trace = desktopwire::newRequestLatencyTrace({}, nullptr, req);
  auto [claudePath, claudeRelease] = buildPromptMCPConfigHeld(*claudeSession, trace, req);
  ASSERT_FALSE(claudePath.empty());
  EXPECT_EQ(normalised(claudePath), golden("claude_own_key"));
  EXPECT_TRUE(base::baseName(claudePath).starts_with("kavrino-mcp-config-p" + std::to_string(::getpid()) +
                                                     "-chat_with_space-"));
  EXPECT_EQ(readWhole(tmp_ / "kavrino-sourcecontrol-state-chat_with_space.json"),
            R"j({"ServerScriptService.Main":{"localPath":"/p/Main.lua","originalContent":"print(1)",)j"
            R"j("scriptType":"Script","updatedAt":17}})j");

  // A Codex credits turn: the billing auth is in the environment, never an argument, and
  // the user's servers sit beside the product's entry.
  std::string turnState = tmp_ / "codex-turn-state.json";
  auto& h = mcpConfigHooks();
  h.prepareCodexTurnCarriers = [&](session::ClaudeSession&, bool credits, const std::string& turnID, int64_t) {
    return CodexTurnCarriers{"http://127.0.0.1:9/turn", turnState, credits ? turnID : ""};
  };
  h.userMCPConfigFileEntries = [](const std::vector<base::Json>&) {
    UserMCPEntries u;
    u.entries["blender"] = base::Json::parse(
        R"({"env":{"TOKEN":"${secret:blender}"},"command":"/usr/bin/blender-mcp","args":["--mcp"]})");
    u.entries["kavrino"] = "a reserved name is never taken from the user";
    return u;
  };
  auto codexSession = session::NewClaudeSession("chat-2", "");
  codexSession->SetMessageIndex(5);
  auto creditsReq = request("codex", "chat-2", 5);
  creditsReq.UseKavrinoCredits = true;
  auto [creditsPath, creditsRelease] = buildPromptMCPConfigHeld(*codexSession, nullptr, creditsReq);
  ASSERT_FALSE(creditsPath.empty());
  EXPECT_EQ(normalised(creditsPath), golden("codex_credits"));

  // An own-key Codex turn with a turn-state file and an auto-playtest preference.
  h.userMCPConfigFileEntries = [](const std::vector<base::Json>&) { return UserMCPEntries(); };
  ASSERT_TRUE(writeSessionAutoPlaytestFile("chat-3", true, false));
  auto ownReq = request("codex", "chat-3", 1);
  ownReq.ProjectDir = "/work/game";
  ownReq.BringYourOwnAISubscription = true;
  auto [ownPath, ownRelease] = buildPromptMCPConfigHeld(*session::NewClaudeSession("chat-3", ""), nullptr, ownReq);
  EXPECT_EQ(normalised(ownPath), golden("codex_own_key"));

  // Every file the turns wrote is private to the user, and the key never reaches a
  // configuration file.
  for (const auto& name : tmp_.names()) {
    if (std::filesystem::is_regular_file(tmp_ / name)) {
      EXPECT_EQ(modeOf(tmp_ / name), 0600u) << name;
    }
  }
  for (const auto& p : {claudePath, creditsPath, ownPath}) EXPECT_EQ(readWhole(p).find(kKey), std::string::npos);
}

TEST_F(MCPConfigTest, PromptsWithoutKeyOrWithOtherProvidersGetNoConfiguration) {
  auto s = session::NewClaudeSession("chat-1", "");
  for (auto [provider, key] : std::vector<std::pair<std::string, std::string>>{
           {"claude", ""}, {"codex", ""}, {"gemini", kKey}}) {
    auto r = request(provider, "chat-1", 1);
    r.APIKey = key;
    auto [path, release] = buildPromptMCPConfigHeld(*s, nullptr, r);
    EXPECT_EQ(path, "") << provider;
    release();
  }
  EXPECT_TRUE(tmp_.names().empty());
}

TEST_F(MCPConfigTest, RunningEngineConfigurationIsReusedWhileItStillFits) {
  // A registry that grants holds on paths it registered and counts releases.
  std::set<std::string> registered;
  int releases = 0;
  bool userServersCurrent = true;
  auto& h = mcpConfigHooks();
  h.registerMCPConfigHeld = [&](session::ClaudeSession&, const std::string& path) -> Release {
    registered.insert(path);
    return [&] { releases++; };
  };
  h.holdMCPConfig = [&](const std::string& path) -> std::pair<Release, bool> {
    if (!registered.count(path)) return {[] {}, false};
    return {[&] { releases++; }, true};
  };
  h.userMCPConfigCurrent = [&](const std::string&) { return userServersCurrent; };

  auto s = session::NewClaudeSession("chat-r", "");
  auto req = request("claude", "chat-r", 1);
  auto trace = desktopwire::newRequestLatencyTrace({}, nullptr, req);
  auto [first, release1] = buildPromptMCPConfigHeld(*s, trace, req);
  ASSERT_FALSE(first.empty());
  release1();
  release1();  // a second call has no further effect
  EXPECT_EQ(releases, 1);

  // The persistent process now runs with that file and the same key.
  {
    std::lock_guard lock(s->mu);
    s->persistentRunning = true;
  }
  s->apiKey = kKey;
  {
    std::lock_guard lock(s->persistentLifecycleMu);
    s->persistentMCPPath = first;
  }
  auto [second, release2] = buildPromptMCPConfigHeld(*s, trace, req);
  EXPECT_EQ(second, first);
  release2();
  EXPECT_EQ(releases, 2);

  // A user server added in the settings makes a new file; the hold taken to look at the
  // old one is given back.
  userServersCurrent = false;
  auto [third, release3] = buildPromptMCPConfigHeld(*s, trace, req);
  EXPECT_NE(third, first);
  EXPECT_FALSE(third.empty());
  EXPECT_EQ(releases, 3);

  // Another key also builds anew.
  userServersCurrent = true;
  s->apiKey = "kavrino_other";
  auto [fourth, release4] = buildPromptMCPConfigHeld(*s, trace, req);
  EXPECT_NE(fourth, first);

  // A file that disappeared is not reused either.
  s->apiKey = kKey;
  std::filesystem::remove(first);
  EXPECT_FALSE(mcpConfigFileUsable(first));
  auto [fifth, release5] = buildPromptMCPConfigHeld(*s, trace, req);
  EXPECT_NE(fifth, first);
}

TEST_F(MCPConfigTest, EmptyChatAndEmptyStateGiveSessionNamesAndNoStateFile) {
  std::string path = BuildMCPConfig(kKey, "", "", 0, base::Json::object(), {});
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(base::baseName(path).starts_with("kavrino-mcp-config-p" + std::to_string(::getpid()) + "-session-"));
  auto doc = *base::parseJson(readWhole(path));
  const auto& args = doc["mcpServers"]["kavrino"]["args"];
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[4], "");  // no state file, but a log file follows
  EXPECT_TRUE(base::baseName(args[5].get<std::string>()).starts_with("kavrino-mcp-log-session-"));
  // Without a chat there is no key file either.
  EXPECT_FALSE(doc["mcpServers"]["kavrino"]["env"].contains("KAVRINO_MCP_KEY_FILE"));
  EXPECT_FALSE(doc["mcpServers"]["kavrino"]["env"].contains("KAVRINO_AUTO_PLAYTEST_FALLBACK"));
}

TEST_F(MCPConfigTest, ShutdownCleanupLeavesNoFileBehind) {
  std::vector<std::string> removedByHook;
  mcpConfigHooks().removeMCPConfigFile = [&, fallback = saved_.removeMCPConfigFile](const std::string& p) {
    removedByHook.push_back(p);
    fallback(p);
  };
  auto req = request("claude", "chat-x", 2);
  req.SourcecontrolState = base::Json::parse(R"({"A":{"localPath":"a.lua"}})");
  ASSERT_TRUE(writeSessionAutoPlaytestFile("chat-x", true, false));
  ASSERT_TRUE(MarkSessionPlaytestRequested("chat-x"));
  auto [path, release] = buildPromptMCPConfigHeld(*session::NewClaudeSession("chat-x", ""), nullptr, req);
  ASSERT_FALSE(path.empty());
  std::ofstream(path + ".env.sh") << "export A=1\n";
  EXPECT_GE(tmp_.names().size(), 5u);  // config, log, key, state, preference, env file

  cleanupPromptTempFiles();
  std::string left;
  for (const auto& n : tmp_.names()) left += n + " ";
  EXPECT_EQ(left, "");
  EXPECT_NE(std::find(removedByHook.begin(), removedByHook.end(), path), removedByHook.end());
  EXPECT_TRUE(trackedMCPTempFilesForTesting().empty());
}

// A chat's files go when its session leaves the registry, the key file first; another
// chat's files and the process's own stay until shutdown.
TEST_F(MCPConfigTest, AChatsFilesGoWithItsSessionKeyFirst) {
  std::vector<std::string> removed;
  mcpConfigHooks().removeMCPConfigFile = [&, fallback = saved_.removeMCPConfigFile](const std::string& p) {
    removed.push_back(base::baseName(p));
    fallback(p);
  };
  session::setProcessTeardown([](session::ClaudeSession&, bool) {});
  auto session = [&](const std::string& chat) {
    auto s = session::NewClaudeSession(chat, "");
    sessionManager().Add(chat, s);
    auto req = request("claude", chat, 2);
    req.SourcecontrolState = base::Json::parse(R"({"A":{"localPath":"a.lua"}})");
    EXPECT_TRUE(writeSessionAutoPlaytestFile(chat, true, false));
    EXPECT_FALSE(buildPromptMCPConfigHeld(*s, nullptr, req).first.empty());
    return s;
  };
  auto chatA = session("chat-a");
  auto chatB = session("chat-b");
  std::ofstream(tmp_ / "process-wide") << "x";
  trackMCPTempFile(tmp_ / "process-wide");
  auto namesWith = [&](const std::string& part) {
    std::vector<std::string> out;
    for (const auto& n : tmp_.names())
      if (n.find(part) != std::string::npos) out.push_back(n);
    return out;
  };
  auto chatBFiles = namesWith("chat-b");
  ASSERT_EQ(namesWith("chat-a").size(), 5u) << testing::PrintToString(tmp_.names());

  sessionManager().Remove("chat-a");
  EXPECT_TRUE(namesWith("chat-a").empty()) << testing::PrintToString(tmp_.names());
  EXPECT_EQ(namesWith("chat-b"), chatBFiles);
  EXPECT_EQ(namesWith("process-wide").size(), 1u);
  ASSERT_EQ(removed.size(), 5u);
  EXPECT_EQ(removed[0], "kavrino-mcp-key-chat-a.json");

  // A turn of the retired session that writes afterwards loses its file at once.
  std::string late = tmp_ / "kavrino-late-chat-a.json";
  std::ofstream(late) << "{}";
  trackSessionTempFile(*chatA, late);
  EXPECT_FALSE(std::filesystem::exists(late));
  // A new session of the chat owns the chat's fixed names now: the old one cannot take them.
  auto again = session("chat-a");
  std::string key = mcp::kavrinoMCPSessionKeyPath("chat-a");
  trackSessionTempFile(*chatA, key);
  EXPECT_TRUE(std::filesystem::exists(key));

  sessionManager().Remove("chat-a");
  sessionManager().Remove("chat-b");
  EXPECT_EQ(trackedMCPTempFilesForTesting(), std::vector<std::string>{tmp_ / "process-wide"});
  session::setProcessTeardown(nullptr);
  mcpConfigHooks().removeMCPConfigFile = saved_.removeMCPConfigFile;  // `removed` ends here
}

}  // namespace
}  // namespace kavrino::agentenv
