/*
 * Runs the real launch path against a fake Codex executable and checks what the child received and
 * what the session kept. The fixture makes the binary cache find the fake, writes an MCP config
 * with a secret and sets a test API key. Launch tests then call ensurePersistentCodexClient and
 * read the fake's record of arguments, environment, pids and inputs. That record grows during a
 * test, so the pid count tells a reuse from a relaunch. The last three tests start no process and
 * check plain functions of their inputs.
 */
#include "codex/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "codex/carriers.h"
#include "codex/fake_codex_for_testing.h"
#include "codex/turn_proxy.h"
#include "mcp/turn_state.h"
#include "runtimes/codex_binary.h"

namespace kavrino::codex {
namespace {

using namespace std::chrono_literals;
using testing::FakeCodex;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A launch of the fake as the chat's Codex executable, found through the binary cache.
class LaunchTest : public ::testing::Test {
 protected:
  // The fake comes first because the executable path and the config path both lie in its
  // directory. If an assertion fails here, GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    fake_ = std::make_unique<FakeCodex>(script());
    bin_ = fake_->dir() + "/bin/codex";
    fake_->installAsFoundExecutable();
    base::env::set("PORT", "4242");
    // An answer a loaded machine cannot miss; the case that must time out sets its own.
    setInitializeTimingForTesting(10ms, 30s);
    mcpPath_ = fake_->dir() + "/mcp.json";
    base::Json cfg;
    // The auth value acts as a marker: tests expect it in the child's environment and check that
    // neither the arguments nor the log hold it.
    cfg["mcpServers"]["kavrino"] = {{"command", "/usr/bin/kavrino"},
                                    {"args", {"mcp", "/w", "chat-1", "1", "", fake_->dir() + "/mcp.log"}},
                                    {"env", {{"KAVRINO_MANAGED_BILLING_AUTH", "auth-secret-123"}}}};
    ASSERT_TRUE(base::atomicWriteFile(mcpPath_, base::dumpJson(cfg)));
    std::lock_guard lock(session()->mu);
    session()->apiKey = "kavrino_test_key_0123456789";
  }
  // Processes and client are stopped while the fake's session still exists, and fake_ goes last
  // because session() reads through it. The environment belongs to the whole process, so the
  // script and record variables would otherwise reach the next test.
  void TearDown() override {
    session()->killProcesses(false);
    if (auto c = session()->codexClient) c->shutdown();
    runtimes::setCodexBinaryPathCache("");
    base::env::unset("FAKE_CODEX_SCRIPT");
    base::env::unset("FAKE_CODEX_RECORD");
    setInitializeTimingForTesting(250ms, 60s);
    fake_.reset();
  }
  // Called from SetUp and not from a constructor, so a subclass's override is the one that runs.
  virtual std::string script() { return ""; }
  session::ClaudeSession& s() { return *fake_->session(); }
  const session::ClaudeSessionPtr& session() { return fake_->session(); }

  std::unique_ptr<FakeCodex> fake_;
  std::string bin_, mcpPath_;
};

// Makes three calls on one session: a launch, a call with equal inputs that keeps the child, and a
// call with another route priority that replaces it. The argument checks read the record before
// the later calls can add to it.
TEST_F(LaunchTest, ArgumentsEnvironmentAndReuse) {
  auto first = ensurePersistentCodexClient(s(), mcpPath_, false, "priority", "");
  ASSERT_TRUE(first) << first.error().text();
  auto args = fake_->recordOf("arg");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "app-server");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 3),
            (std::vector<std::string>{"--disable", "multi_agent"}))
      << "no code-mode host beside the executable";
  // Five overrides, each a -c flag and its value, make ten strings, which is why the check below
  // takes the last ten arguments.
  const std::vector<std::string> security = {"-c", "features.apps=false",  "-c", "features.plugins=false",
                                             "-c", "notify=[]",            "-c", "features.hooks=false",
                                             "-c", "features.computer_use=false"};
  EXPECT_THAT(std::vector<std::string>(args.end() - 10, args.end()), ElementsAreArray(security));
  EXPECT_EQ(std::count(args.begin(), args.end(), "features.apps=false"), 1);
  EXPECT_THAT(args, Contains("features.code_mode.enabled=false"));
  // Command lines show up in process listings, so the arguments carry only the names of the
  // variables. The value travels in the child's environment, and the checks below look for it in
  // the arguments and in the log.
  EXPECT_THAT(args, Contains(::testing::AllOf(::testing::StartsWith("mcp_servers.kavrino.env_vars=[\"KAVRINO_MANAGED_BILLING_AUTH\","),
                                              HasSubstr("\"PORT\""))));
  EXPECT_THAT(args, Contains("shell_environment_policy.set.KAVRINO_MANAGED_BILLING_AUTH=\"\""));
  for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("auth-secret-123")));
  EXPECT_THAT(fake_->recordOf("env"), Contains("KAVRINO_MANAGED_BILLING_AUTH=auth-secret-123"));
  EXPECT_THAT(fake_->log(), Not(HasSubstr("auth-secret-123")));
  EXPECT_THAT(fake_->log(), HasSubstr("[CODEX][LAUNCH] steps_ms verify="));
  EXPECT_EQ(fake_->recordOf("cwd").front(), fake_->dir());
  // The fake records "initialized" when it reads it, after the launch has returned.
  ASSERT_TRUE(FakeCodex::eventually([&] { return fake_->inputs().size() >= 2; }));
  // Read again after the wait, so both indexes exist. The first message is matched in part because
  // more follows the client name; the second is a notification without an id, so its whole text is
  // fixed.
  auto in = fake_->inputs();
  EXPECT_THAT(in[0], HasSubstr(R"("method":"initialize","params":{"clientInfo":{"name":"kavrino_desktop")"));
  EXPECT_EQ(in[1], R"({"method":"initialized","params":{}})");

  auto again = ensurePersistentCodexClient(s(), mcpPath_, false, "priority", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client, first->client) << "equal inputs reuse the child";
  // Only the route priority differs, and that is enough for a restart: the old child must be dead,
  // and three calls leave two pids in the record.
  auto relaunched = ensurePersistentCodexClient(s(), mcpPath_, false, "economy", "");
  ASSERT_TRUE(relaunched);
  EXPECT_NE(relaunched->client, first->client) << "a new route priority relaunches";
  EXPECT_FALSE(first->client->isAlive());
  EXPECT_EQ(fake_->recordOf("pid").size(), 2u);
  EXPECT_EQ(fake_->countInLog("reason=restart_config_changed owner=true"), 1);
}

// The host file must lie beside the executable before the call, because the arguments are built
// during the launch. With it, the second argument turns from --disable to --enable, an agent
// config is named and code mode is no longer switched off.
TEST_F(LaunchTest, CodeModeHostEnablesMultiAgent) {
  base::env::set("KAVRINO_SERVICE_URL", "http://127.0.0.1:1");
  ASSERT_TRUE(base::atomicWriteFile(fake_->dir() + "/bin/codex-code-mode-host", "host", {.mode = 0755}));
  auto r = ensurePersistentCodexClient(s(), mcpPath_, false, "", "");
  ASSERT_TRUE(r) << r.error().text();
  auto args = fake_->recordOf("arg");
  EXPECT_EQ(args[1], "--enable");
  EXPECT_THAT(args, Contains(HasSubstr("agents.roblox_tester.config_file=")));
  EXPECT_THAT(args, Not(Contains("features.code_mode.enabled=false")));
  base::env::unset("KAVRINO_SERVICE_URL");
}

TEST_F(LaunchTest, RefusalsBeforeTheStart) {
  auto unusable = ensurePersistentCodexClient(s(), fake_->dir() + "/missing.json", false, "", "");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().text(),
            "kavrino Studio tools failed to load (MCP config unusable) — please retry the message");
  {
    // A key of one space is not empty, yet it is refused like a missing one. The scope ends the
    // lock before the launch call, which could not take the same mutex again on this thread.
    std::lock_guard lock(session()->mu);
    session()->apiKey = " ";
  }
  // The config path is valid this time, so the first refusal cannot hide the second.
  auto credits = ensurePersistentCodexClient(s(), mcpPath_, true, "priority", "chat-1:1");
  ASSERT_FALSE(credits);
  EXPECT_EQ(credits.error().text(), "Kavrino API key is required to use Kavrino credits");
  EXPECT_TRUE(fake_->recordOf("pid").empty()) << "nothing started";
}

TEST_F(LaunchTest, CreditsLaunchNamesTheCreditsProviderAndItsCatalog) {
  auto r = ensurePersistentCodexClient(s(), mcpPath_, true, "priority", "chat-1:1");
  ASSERT_TRUE(r) << r.error().text();
  // The engine talks to the chat's turn proxy, which carries the turn id.
  ASSERT_TRUE(s().codexTurnProxy);
  auto args = fake_->recordOf("arg");
  EXPECT_THAT(args, Contains("model_provider=\"kavrino\""));
  EXPECT_THAT(args, Contains("model_providers.kavrino.base_url=\"" + s().codexTurnProxy->BaseURL() + "\""));
  // A turn id in the arguments would tie the engine to one turn, since a changed billing turn id
  // makes the warm client restart.
  for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("query_params.turn_id")));
  for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("kavrino_test_key_0123456789")));
  std::string catalog;
  for (const auto& a : args) {
    // The name and equals sign take 19 characters and an opening quote follows, so the path starts
    // at 20; taking 21 off the length also drops the closing quote. For the path /a the argument
    // has 23 characters, and substr(20, 2) gives /a.
    if (a.rfind("model_catalog_json=", 0) == 0) catalog = a.substr(20, a.size() - 21);
  }
  ASSERT_FALSE(catalog.empty());
  struct stat st{};
  ASSERT_EQ(::stat(catalog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The catalog goes with the engine that was launched with it.
  auto taken = s().takeCodexEngine();
  ASSERT_TRUE(taken.client && taken.cleanup);
  // Once taken, the engine and its cleanup are the caller's to run, in this order: the child stops
  // first, so its catalog is not removed while it runs. The failing stat then shows that the file
  // is gone.
  taken.client->shutdown();
  taken.cleanup();
  EXPECT_NE(::stat(catalog.c_str(), &st), 0);
}

// Uses the fixture unchanged; script() is not overridden because each case writes its own script
// over the fake's.
class InitializeFailureTest : public LaunchTest {};

TEST_F(InitializeFailureTest, RetriesOnlyAnExit) {
  struct Case {
    const char* name;
    std::string script;
    // Processes expected in total, so 2 means one retry.
    int starts;
    std::string error;
    std::chrono::seconds initializeLimit = 30s;  // only the time-out's own case is short
  };
  // In the first case only the first start exits and the second one answers. In the second case
  // both exit, and the message quotes the error line from stderr without the warning before it. In
  // the third the sleep outlasts the 2 s limit, and one start is recorded.
  const Case cases[] = {
      {"exit then success", "@request initialize\nexitfirst 1\ndefault\n", 2, ""},
      {"exit twice", "@request initialize\nerr WARNING: noisy\nerr error: bad config.toml\nexit 1\n", 2,
       "(codex: error: bad config.toml)"},
      {"time-out", "@request initialize\nsleep 5000\n", 1, "timed out waiting for initialize", 2s},
  };
  for (const auto& c : cases) {
    setInitializeTimingForTesting(10ms, c.initializeLimit);
    // The script is replaced and the record deleted for each case, so pids from earlier cases do
    // not count.
    ASSERT_TRUE(base::atomicWriteFile(fake_->scriptPath(), c.script));
    ::unlink((fake_->dir() + "/record").c_str());
    auto r = ensurePersistentCodexClient(s(), mcpPath_, false, "", "");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(fake_->recordOf("pid").size(), static_cast<size_t>(c.starts)) << c.name;
      // The next case asks for a client with equal inputs; a child left alive would be reused and
      // the new script would not run.
      r->client->shutdown();
    } else {
      ASSERT_FALSE(r) << c.name;
      // An exit may be seen as the exit or as the end of the output: both are retried.
      EXPECT_THAT(r.error().text(), ::testing::StartsWith("codex app-server initialize failed: ")) << c.name;
      EXPECT_THAT(r.error().text(), ::testing::EndsWith(c.error)) << c.name;
      EXPECT_EQ(fake_->recordOf("pid").size(), static_cast<size_t>(c.starts)) << c.name;
    }
  }
}

TEST_F(LaunchTest, SteeringTexts) {
  auto none = SteerCodexPrompt(s(), "more", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no active Codex app-server session to steer");
  auto r = ensurePersistentCodexClient(s(), mcpPath_, false, "", "");
  ASSERT_TRUE(r);
  // No turn is active in this call or in the next refused one; only this flag differs. The changed
  // text shows that a finished parent turn is reported ahead of a missing active turn, and the
  // refusal leaves the client running.
  s().setCodexParentTurnEnded(true);
  auto ended = SteerCodexPrompt(s(), "more", {});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "no active turn to steer: the previous turn already finished");
  EXPECT_TRUE(r->client->isAlive());
  s().setCodexParentTurnEnded(false);
  auto idle = SteerCodexPrompt(s(), "more", {});
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().text(), "no active Codex turn to steer");
  // Both ids must come back in the request, as threadId and expectedTurnId, which binds the steer
  // to this one turn.
  r->client->setActiveTurn("fake-thread-1", "turn-9");
  EXPECT_TRUE(SteerCodexPrompt(s(), "more", {}));
  EXPECT_THAT(fake_->inputs().back(),
              HasSubstr(R"("method":"turn/steer","params":{"threadId":"fake-thread-1","expectedTurnId":"turn-9")"));
}

TEST_F(LaunchTest, TurnCarriers) {
  auto own = prepareCodexTurnCarriers(s(), false, "", 1);
  EXPECT_EQ(own.proxyBaseURL, "");
  EXPECT_EQ(own.turnStateFile, fake_->dir() + "/kavrino-codex-turn-state-chat-1.json");
  EXPECT_EQ(own.billingTurnID, "");
  struct stat st {};
  ASSERT_EQ(::stat(own.turnStateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::readFile(own.turnStateFile),
            R"({"managed_billing_turn_id":"","managed_billing_auth":"","message_index":1})");
  // With the turn proxy switched off the turn id rides in the launch configuration.
  base::env::set("KAVRINO_CODEX_DISABLE_TURN_PROXY", " YES ");
  // Both inputs carry stray spaces: the switch counts as on in spite of them and its capitals, and
  // the turn id is kept as chat-1:2 in the result and in the state file.
  auto credits = prepareCodexTurnCarriers(s(), true, " chat-1:2 ", 2);
  base::env::unset("KAVRINO_CODEX_DISABLE_TURN_PROXY");
  EXPECT_EQ(credits.proxyBaseURL, "");
  EXPECT_EQ(credits.billingTurnID, "chat-1:2");
  auto state = mcp::readCodexTurnState(credits.turnStateFile);
  EXPECT_EQ(state.turnID, "chat-1:2");
  EXPECT_EQ(state.auth.size(), 64u);
  EXPECT_THAT(fake_->log(), HasSubstr("[CODEX][TURN-PROXY] DEGRADED session=chat-1 proxy_up=false turn_state_up=true"));

  // The proxy route: the engine gets the proxy's base and no turn id of its own; the
  // proxy stays across turns and a non-credits turn closes it.
  auto first = prepareCodexTurnCarriers(s(), true, "chat-1:3", 3);
  EXPECT_THAT(first.proxyBaseURL, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(first.billingTurnID, "");
  // A new turn changes the id that the proxy holds, now chat-1:4, but not the base URL. The
  // engine's launch inputs therefore stay equal, and it need not restart for each turn.
  auto second = prepareCodexTurnCarriers(s(), true, "chat-1:4", 4);
  EXPECT_EQ(second.proxyBaseURL, first.proxyBaseURL);
  ASSERT_TRUE(s().codexTurnProxy);
  EXPECT_EQ(s().codexTurnProxy->TurnID(), "chat-1:4");
  prepareCodexTurnCarriers(s(), false, "", 5);
  EXPECT_FALSE(s().codexTurnProxy);
}

// Seven strings go in. The pairs for notify and features.apps are taken out, which leaves three,
// and the ten strings of the five overrides are appended: 3 + 10 = 13. Index 3 is then a -c flag
// and index 4 the first override.
TEST(SecurityOverrides, MovedLastOnce) {
  auto out = withCodexSecurityOverridesLast({"app-server", "-c", "notify=[]", "-c", "x=1", "-c", "features.apps=false"});
  EXPECT_EQ(out.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3), (std::vector<std::string>{"app-server", "-c", "x=1"}));
  EXPECT_EQ(out[4], "features.apps=false");
  EXPECT_EQ(out.back(), "features.computer_use=false");
  base::Error closed("codex app-server closed while waiting for initialize");
  base::Error timeout("timed out waiting for initialize");
  EXPECT_TRUE(isRetryableCodexInitializeError(&closed));
  EXPECT_FALSE(isRetryableCodexInitializeError(&timeout));
  EXPECT_FALSE(isRetryableCodexInitializeError(nullptr));
}

TEST(WarmClientVerdict, ReuseOnlyWhileNothingItWasLaunchedWithChanged) {
  const CodexLaunchInputs launched{.apiKey = "key",
                                   .mcpConfigPath = "/m.json",
                                   .credits = true,
                                   .routePriority = "priority",
                                   .billingTurnID = "",
                                   .providerBaseURL = "http://127.0.0.1:9/",
                                   .codexHome = ""};
  using V = CodexWarmClientVerdict;
  struct Case {
    const char* name;
    std::function<void(CodexWarmClient&, CodexLaunchInputs&)> change;
    V verdict;
  };
  // The proxy address is compared in one direction only. A client launched without one is reused
  // when the wanted inputs name port 9, while a client launched with port 9 restarts when the
  // wanted port is 10 or no proxy is wanted.
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}, V::reuse},
      {"no client", [](auto& w, auto&) { w.present = false; }, V::launchFresh},
      {"no client, nothing running either", [](auto& w, auto&) { w = {}; }, V::launchFresh},
      {"not marked running", [](auto& w, auto&) { w.persistentRunning = false; }, V::restartDeadEngine},
      {"process gone", [](auto& w, auto&) { w.alive = false; }, V::restartDeadEngine},
      {"dead and changed", [](auto& w, auto& in) {
         // A dead process and a changed key both apply here, and the dead engine decides the
         // verdict, so the log and the caller see the more basic reason.
         w.alive = false;
         in.apiKey = "other";
       }, V::restartDeadEngine},
      {"runtime changed", [](auto& w, auto&) { w.runtimeChanged = true; }, V::restartConfigChanged},
      {"plan changed", [](auto& w, auto&) { w.planCurrent = false; }, V::restartConfigChanged},
      {"key", [](auto&, auto& in) { in.apiKey = "other"; }, V::restartConfigChanged},
      {"MCP config", [](auto&, auto& in) { in.mcpConfigPath = "/n.json"; }, V::restartConfigChanged},
      {"credits", [](auto&, auto& in) { in.credits = false; }, V::restartConfigChanged},
      {"route", [](auto&, auto& in) { in.routePriority = "economy"; }, V::restartConfigChanged},
      {"turn id in the launch", [](auto&, auto& in) { in.billingTurnID = "chat:2"; }, V::restartConfigChanged},
      {"recovery home", [](auto&, auto& in) { in.codexHome = "/r"; }, V::restartConfigChanged},
      {"proxy moved", [](auto&, auto& in) { in.providerBaseURL = "http://127.0.0.1:10/"; }, V::restartConfigChanged},
      {"launched without a proxy fits one",
       [](auto& w, auto&) { w.launchedWith.providerBaseURL = ""; }, V::reuse},
      {"launched with a proxy, none now", [](auto&, auto& in) { in.providerBaseURL = ""; }, V::restartConfigChanged},
  };
  for (const auto& c : cases) {
    CodexWarmClient warm{.present = true, .persistentRunning = true, .alive = true, .launchedWith = launched};
    CodexLaunchInputs wanted = launched;
    c.change(warm, wanted);
    EXPECT_EQ(codexWarmClientVerdict(warm, wanted), c.verdict) << c.name;
  }
}

TEST(AppServerArgs, OrderOfTheParts) {
  using Strings = std::vector<std::string>;
  const Strings security = {"-c", "features.apps=false",  "-c", "features.plugins=false",
                            "-c", "notify=[]",            "-c", "features.hooks=false",
                            "-c", "features.computer_use=false"};
  auto withSecurity = [&](Strings s) {
    s.insert(s.end(), security.begin(), security.end());
    return s;
  };
  const std::string directOnly =
      "features.code_mode.direct_only_tool_namespaces=[\"mcp__kavrino\",\"mcp__kavrino_harness\"]";
  struct Case {
    const char* name;
    CodexAppServerArgParts parts;
    Strings want;
  };
  // Agent flags, inline disables, MCP servers, provider, disabled servers and security overrides
  // follow in that order. The notify=[] given among the MCP parts shows up only in the closing
  // group. With code mode off, its settings stand between the MCP servers and the disabled ones;
  // mcp__blender comes from the key mcp_servers.blender.command, and the disabled server gets no
  // namespace.
  const Case cases[] = {
      {"nothing", {}, withSecurity({"app-server"})},
      {"parts in order, a security override given early moves last",
       {.agent = {"--disable", "multi_agent"},
        .inlineDisable = {"-c", "mcp_servers={a={enabled=false}}"},
        .mcp = {"-c", "mcp_servers.kavrino.command=\"k\"", "-c", "notify=[]"},
        .provider = {"-c", "model_provider=\"kavrino\""},
        .disabledServers = {"b", "c"}},
       withSecurity({"app-server", "--disable", "multi_agent", "-c", "mcp_servers={a={enabled=false}}", "-c",
                     "mcp_servers.kavrino.command=\"k\"", "-c", "model_provider=\"kavrino\"", "-c",
                     "mcp_servers.b.enabled=false", "-c", "mcp_servers.c.enabled=false"})},
      {"recovery home keeps credentials in memory",
       {.recoveryHome = true},
       withSecurity({"app-server", "-c", "cli_auth_credentials_store=\"ephemeral\""})},
      {"code mode off names the user servers as direct-only namespaces",
       {.mcp = {"-c", "mcp_servers.blender.command=\"b\""}, .disabledServers = {"old"}, .codeModeOff = true},
       withSecurity({"app-server", "-c", "mcp_servers.blender.command=\"b\"", "-c", "features.code_mode_host=false",
                     "-c", "features.code_mode.enabled=false", "-c",
                     "features.code_mode.direct_only_tool_namespaces=[\"mcp__kavrino\",\"mcp__kavrino_harness\","
                     "\"mcp__blender\"]",
                     "-c", "mcp_servers.old.enabled=false"})},
      {"code mode off without user servers",
       {.codeModeOff = true},
       withSecurity({"app-server", "-c", "features.code_mode_host=false", "-c", "features.code_mode.enabled=false",
                     "-c", directOnly})},
  };
  for (const auto& c : cases) EXPECT_EQ(codexAppServerArgs(c.parts), c.want) << c.name;
}

}  // namespace
}  // namespace kavrino::codex
