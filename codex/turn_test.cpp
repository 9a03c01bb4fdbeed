// One Codex turn against the scripted app-server: what the real engine will not show on
// demand (foreign terminals, a crash or a bad line mid-turn, retry errors, a product
// server without tools, status requests that never answer).
#include "codex/turn.h"
#include "codex/turn_proxy.h"
#include "codex/turn_timeline.h"
#include "base/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "codex/context.h"
#include "codex/driver.h"
#include "base/fs.h"
#include "codex/fake_codex_for_testing.h"
#include "codex/supervision/credits_cost.h"
#include "codex/supervision/loop_waiver.h"
#include "mcp/host_settings.h"
#include "runtimes/codex_binary.h"

namespace kavrino::codex {
namespace turn_test {

using namespace std::chrono_literals;
using testing::FakeCodex;
using ::testing::HasSubstr;

// Drives whole Codex turns against a scripted fake app-server and checks what the chat was sent,
// what the engine was asked and what was logged. A test passes a script to start() or
// startScaled(), which installs the fake, then runs the prompt through turn() or RunCodexPrompt.
// Script lines under "@request" play when the named request arrives, so the fixed ids
// "fake-thread-1" and "fake-turn-1" must match the ones the fake hands out. Tests that loop over
// cases call TearDown() and clear sent_ themselves before the next start().
const char* const kAnswer =
    R"(notify item/completed {"threadId":"fake-thread-1","turnId":"fake-turn-1","item":{"type":"agentMessage","id":"m1","text":"All set."}})";
// The items list is empty, so the terminal carries no text of its own and the shown answer can
// come only from a separate agentMessage item.
const char* const kCompleted =
    R"(notify turn/completed {"threadId":"fake-thread-1","turn":{"id":"fake-turn-1","status":"completed","items":[]}})";

// The credits lookups after a credits turn pause up to a minute between tries; the end of
// the run stops them as the server's shutdown does, so none outlives the executable.
class StopCreditsLookups : public ::testing::Environment {
  void TearDown() override { supervision::stopCodexCreditsBackground(); }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS as googletest requires.
// Googletest takes ownership of the object, so it must not be deleted here.
const auto* const kStopCreditsLookups = ::testing::AddGlobalTestEnvironment(new StopCreditsLookups);

// Owns one fake engine at a time together with the messages the turn sent to the chat. The
// process-wide settings that start() changes are undone in TearDown, so start and TearDown have to
// stay in step.
class CodexTurnTest : public ::testing::Test {
 protected:
  // The fake is built first because later steps need its directory and session. An ASSERT in here
  // leaves only this helper, not the calling test.
  void start(const std::string& script) {
    fake_ = std::make_unique<FakeCodex>(script);
    fake_->installAsFoundExecutable();
    // Test keys choose the test site: neither site is ever the real one here.
    base::env::set("KAVRINO_SERVICE_URL", "http://127.0.0.1:1");
    base::env::set("KAVRINO_SERVICE_TEST_URL", "http://127.0.0.1:1");
    // Shrinks the watchdog budgets to a fiftieth, so a 10 s wait becomes 200 ms and a silence can
    // be tested in real time.
    setCodexBudgetFactorForTesting(0.02);
    // The set-up before the engine's turn is not scaled down: at this scale it would leave a
    // loaded machine about two seconds to start the thread and the turn.
    setCodexPreDispatchBudgetForTesting(std::chrono::seconds(30));
    mcpPath_ = fake_->dir() + "/mcp.json";
    base::Json cfg;
    // The config names a kavrino server because the turn looks for the product's tools under that
    // name.
    cfg["mcpServers"]["kavrino"] = {{"command", "/usr/bin/kavrino"},
                                    {"args", {"mcp", "/w", "chat-1", "1", "", fake_->dir() + "/mcp.log"}}};
    ASSERT_TRUE(base::atomicWriteFile(mcpPath_, base::dumpJson(cfg)));
    std::lock_guard lock(fake_->session()->mu);
    fake_->session()->apiKey = "kavrino_test_key_0123456789";
  }
  // Runs once per case when a loop calls it by hand, then again from googletest. The null check on
  // fake_ makes the repeat harmless.
  void TearDown() override {
    if (fake_) {
      // The session still lives inside the fake, so processes, engine and proxy are all shut down
      // before fake_ is reset at the end.
      fake_->session()->killProcesses(false);
      // The server's tear-down of the engine: an app-server that a failed turn kept for
      // the next prompt would otherwise outlive the test.
      auto [client, cleanup] = fake_->session()->takeCodexEngine();
      // Taking the engine hands over both the client and its cleanup, either of which may be
      // empty. The client is shut down before the cleanup runs.
      if (client) client->shutdown();
      if (cleanup) cleanup();
      closeCodexTurnProxy(*fake_->session());
    }
    // start() made the fake the found executable; a cached path would point the next test at a
    // fake that is gone.
    runtimes::setCodexBinaryPathCache("");
    base::env::unset("FAKE_CODEX_SCRIPT");
    base::env::unset("FAKE_CODEX_RECORD");
    base::env::unset("KAVRINO_SERVICE_URL");
    base::env::unset("KAVRINO_SERVICE_TEST_URL");
    // The budget overrides are global like the environment variables, so leaving them set would
    // change the timing of whatever test runs next.
    setCodexBudgetFactorForTesting(0);
    setCodexPreDispatchBudgetForTesting(std::chrono::nanoseconds(0));
    fake_.reset();
  }
  // Runs a single attempt through runCodexPromptOnce, so a failure comes back to the test without
  // the outer retry of RunCodexPrompt. Credits turns need a script that also offers the
  // kavrino_harness tools.
  base::Status turn(const std::string& prompt = "hello", bool credits = false) {
    codexTurnOptions o;
    o.mcpConfigPath = mcpPath_;
    o.model = "gpt-5.4";
    o.billingTurnID = billingTurnID_;
    o.firstAttempt = true;
    o.allowContinuations = true;
    // The callback appends under mu_, the lock sentOf also takes, so messages delivered from
    // another thread cannot race with a reader.
    o.onMessage = [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(m));
    };
    return runCodexPromptOnce(*fake_->session(), prompt, prompt, {}, credits, o);
  }
  // Returns copies of the raw JSON contents in arrival order, which lets tests compare whole
  // strings and use front() and back() as first and last.
  std::vector<std::string> sentOf(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : sent_)
      if (m.Type == type) out.push_back(m.Content);
    return out;
  }
  // Counts by plain substring over the lines the fake received, so it relies on the client writing
  // "method" without spaces around the colon.
  int requestsOf(const std::string& method) {
    int n = 0;
    for (const auto& line : fake_->inputs())
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) ++n;
    return n;
  }

  std::unique_ptr<FakeCodex> fake_;
  std::string mcpPath_;
  // Empty unless a test sets it. It survives TearDown, as sent_ does, so a looping test clears it
  // by hand.
  std::string billingTurnID_;
  // Guards sent_ only; the session has its own mutex.
  std::mutex mu_;
  std::vector<desktopwire::StreamMessage> sent_;
};

TEST_F(CodexTurnTest, ForeignTerminalsNeverEndTheParentTurn) {
  // A terminal of another thread, then one without a thread naming a foreign turn: both
  // are passed over, and the answer after them still arrives before the real end.
  start(std::string("@request turn/start\ndefault\n") +
        R"(notify turn/completed {"threadId":"other-thread","turn":{"id":"x","status":"completed"}})" "\n" +
        R"(notify turn/completed {"turn":{"id":"foreign-turn","status":"completed"}})" "\n" + kAnswer + "\n" +
        kCompleted + "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  // Exactly one answer proves that the turn neither stopped at the foreign terminals nor showed
  // anything from them.
  EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"All set."})"});
  EXPECT_EQ(sentOf("done").size(), 1u);
  EXPECT_EQ(sentOf("working_hint").front(), R"({"label":"Thinking"})");
  // One rejection is logged for each of the two foreign terminals; the genuine one adds none.
  EXPECT_EQ(fake_->countInLog("accepted=false"), 2);
  EXPECT_TRUE(fake_->session()->hasHistory);
  EXPECT_EQ(fake_->session()->codexThreadID, "fake-thread-1");
}

TEST_F(CodexTurnTest, UserServersThatFailToStartAreNamedOnceInTheChat) {
  // The "vault" failure stands before any @request, so it arrives before the turn starts, while
  // "notes" fails during the turn and is reported twice. Both timings have to reach the chat.
  start(std::string(R"(notify mcpServer/startupStatus/updated {"name":"vault","status":"failed","error":"exited."})") +
        "\n@request turn/start\ndefault\n" +
        R"(notify mcpServer/startupStatus/updated {"name":"notes","status":"failed","error":"timed out"})" "\n" +
        R"(notify mcpServer/startupStatus/updated {"name":"notes","status":"failed"})" "\n" + kAnswer + "\n" +
        kCompleted + "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  auto notices = sentOf("mcp_notice");
  // Three failure notifications make two notices, because the second one for "notes" is dropped.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_THAT(notices[0], HasSubstr("MCP server 'vault' failed to start in this chat"));
  EXPECT_THAT(notices[1], HasSubstr("MCP server 'notes' failed to start in this chat"));
  EXPECT_EQ(sentOf("done").size(), 1u);
}

TEST_F(CodexTurnTest, EndsOfTheEngineMidTurnFailInPlainWords) {
  struct Case {
    const char* name;
    const char* during;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           // An engine that exited or whose output cannot be read ends in one sentence;
           // the exit status and the reader's finding go to the log only.
           {"exit", "exit 3", "The AI engine stopped unexpectedly. Your progress was saved"},
           {"bad line", "garbage", "The AI engine stopped unexpectedly. Your progress was saved"},
           {"error without retry", R"(notify error {"error":{"message":"model overloaded"},"willRetry":false})",
            "model overloaded"},
       }) {
    SCOPED_TRACE(c.name);
    // The long sleep keeps the fake alive after the bad line or the error, so the failure must
    // come from the scripted event and not from the script running out.
    start(std::string("@request turn/start\ndefault\n") + c.during + "\nsleep 5000\n");
    auto r = turn();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.want));
    // The raw exit status must stay out of what the user reads, which matters most for the "exit
    // 3" case.
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("exit status")));
    EXPECT_TRUE(sentOf("done").empty());
    // Each case needs its own engine, and the fixture sets none up by itself. sent_ is not touched
    // by TearDown, so it is cleared separately or the "done" check would see older messages.
    TearDown();
    sent_.clear();
  }
}

TEST_F(CodexTurnTest, TheNextTurnAfterACrashLaunchesANewAppServer) {
  // The exit applies to the first process only: the same script lets the second one go on to the
  // answer and the terminal.
  start(std::string("@request turn/start\ndefault\nexitfirst 3\n") + kAnswer + "\n" + kCompleted + "\n");
  // The failed attempt is not retried inside turn(), so the relaunch belongs to the second call on
  // the same session.
  ASSERT_FALSE(turn());
  auto r = turn("again");
  ASSERT_TRUE(r) << r.error().text();
  // Two recorded pids show that a new process was launched; the single "done" belongs to the
  // second turn.
  EXPECT_EQ(fake_->recordOf("pid").size(), 2u);
  EXPECT_EQ(sentOf("done").size(), 1u);
}

TEST_F(CodexTurnTest, AnnouncedRetryShowsReconnectingAndTheTurnGoesOn) {
  // willRetry is true here, which is what separates this from the error that ends a turn in the
  // case table above.
  start(std::string("@request turn/start\ndefault\n") +
        R"(notify error {"threadId":"fake-thread-1","error":{"message":"Codex stream error: reconnecting 1/5"},"willRetry":true})" "\n" +
        kAnswer + "\n" + kCompleted + "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  // The hint keeps only the useful tail: "Codex stream error: reconnecting 1/5" becomes the detail
  // "reconnecting 1/5".
  EXPECT_THAT(sentOf("working_hint"), ::testing::Contains(R"({"label":"Reconnecting","detail":"reconnecting 1/5"})"));
  EXPECT_EQ(sentOf("done").size(), 1u);
}

// The chat's thread turns out to be gone: the prompt is answered on a thread rebuilt from
// the chat's messages, and the chat then runs on the model that answered, as after any
// other success (the next prompt and interactive answers compare against it).
TEST_F(CodexTurnTest, APromptAnsweredOnARebuiltContextRecordsItsModel) {
  // The first turn/start is refused and the second accepted, so the answer must name fake-turn-2.
  // With fake-turn-1 it would belong to a turn that never started.
  start(std::string("@request turn/start 1\nerror -32600 thread not found\n@request turn/start 2\ndefault\n") +
        R"(notify item/completed {"threadId":"fake-thread-1","turnId":"fake-turn-2","item":{"type":"agentMessage","id":"m1","text":"All set."}})" "\n"
        R"(notify turn/completed {"threadId":"fake-thread-1","turn":{"id":"fake-turn-2","status":"completed","items":[]}})" "\n");
  auto& s = *fake_->session();
  // Gives the chat a stored thread to lose; without it there would be nothing to rebuild.
  s.SetCodexThreadID("fake-thread-1");
  {
    // The lock is held only for this block and released before RunCodexPrompt, which works on the
    // same session.
    std::lock_guard lock(s.mu);
    s.hasHistory = true;
    // These messages are the material for the rebuilt context once the engine denies knowing the
    // thread.
    s.contextMessages = {{"user", "make a door"}, {"assistant", "Made the door."}};
    s.codexModel = "gpt-5.2";  // the model of the chat's earlier turns
  }
  CodexPromptArgs args;
  args.prompt = "hello";
  args.mcpConfigPath = mcpPath_;
  args.model = "gpt-5.4";
  auto r = RunCodexPrompt(s, args, [this](desktopwire::StreamMessage m) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(m));
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fake_->countInLog("[CODEX][RECONSTRUCT] firing"), 1) << fake_->log();
  // The one thread/start is the rebuilt thread; the chat's stored thread was not created anew
  // beforehand.
  EXPECT_EQ(requestsOf("thread/start"), 1);
  EXPECT_EQ(sentOf("done").size(), 1u);
  std::lock_guard lock(s.mu);
  // Starting from gpt-5.2, the stored model must end as gpt-5.4. An unchanged value would mean the
  // rebuilt path skipped the bookkeeping of a normal success.
  EXPECT_EQ(s.codexModel, "gpt-5.4");
}

TEST_F(CodexTurnTest, ProductServerWithoutToolsRefusesTheTurn) {
  // The server is listed but its tools object is empty, which is an answer in itself and therefore
  // a reason to refuse, not to wait.
  start(R"(@request mcpServerStatus/list
answer {"data":[{"name":"kavrino","tools":{},"authStatus":"unsupported"}]}
)");
  auto r = turn();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              ::testing::StartsWith("Kavrino MCP tools are not available in Codex app-server; refusing to send a "
                                    "Studio turn without tools: "));
  // The refusal comes before the prompt is sent, so no model work has been started for it.
  EXPECT_EQ(requestsOf("turn/start"), 0);
  EXPECT_EQ(fake_->recordOf("pid").size(), 1u) << "a conclusive answer restarts nothing";
}

TEST_F(CodexTurnTest, StatusRequestsThatNeverAnswerRestartOnceThenRefuse) {
  // The rule has no request number, so the relaunched engine stays silent too. That is what turns
  // the one restart into a refusal.
  start("@request mcpServerStatus/list\nsleep 60000\n");
  auto r = turn();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("are not available after restarting the Codex app-server"));
  // Two pids mean one restart and no more; the test above, with a conclusive answer, expects just
  // one.
  EXPECT_EQ(fake_->recordOf("pid").size(), 2u);
  EXPECT_EQ(requestsOf("turn/start"), 0);
}


// Watchdogs, guards and recovery on budgets scaled down so the fake's silences are short.
class CodexTurnSupervisionTest : public CodexTurnTest {
 protected:
  // start() sets its own factor of 0.02, so the smaller one has to be applied after it. The home
  // directories also come after it, since they lie inside the fake's directory.
  void startScaled(const std::string& script, double factor = 0.005) {
    start(script);
    setCodexBudgetFactorForTesting(factor);
    // Rollout lookups search this test's own Codex homes only.
    savedHome_ = base::env::trimmed("HOME");
    // HOME is process-wide, so the previous value is saved first and put back in TearDown.
    base::env::set("HOME", fake_->dir());
    base::env::set("CODEX_HOME", fake_->dir() + "/codex-home");
  }
  // Overrides the base version, so a TearDown() call inside a looping test also restores the home
  // directory. The base part comes last because it destroys the fake whose directory HOME points
  // to.
  void TearDown() override {
    if (!savedHome_.empty()) base::env::set("HOME", savedHome_);
    base::env::unset("CODEX_HOME");
    CodexTurnTest::TearDown();
  }
  std::string savedHome_;
};

// Id and command are constant, so sending it several times looks to the loop guard like the same
// call repeated.
const char* const kCommandDone =
    R"(notify item/completed {"threadId":"fake-thread-1","turnId":"fake-turn-1","item":{"type":"commandExecution","id":"c1","command":"ls -la","status":"completed"}})";

TEST_F(CodexTurnSupervisionTest, DeadAirEndsASilentTurnAndKeepsTheThread) {
  // The engine accepts the turn and then says nothing at all, so only the watchdog can end it.
  startScaled("@request turn/start\ndefault\n");
  auto r = turn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kCodexStreamSilenceText);
  auto deadAir = sentOf("dead_air");
  ASSERT_EQ(deadAir.size(), 1u);
  base::Json d = base::Json::parse(deadAir[0]);
  EXPECT_EQ(d["dead_air_kind"], "silence");
  // At the factor 0.005 a budget of 3600 ms corresponds to 720 s unscaled. The tolerance of 1 ms
  // allows for rounding in the scaling.
  EXPECT_NEAR(d["budget_ms"].get<double>(), 3600, 1);
  EXPECT_EQ(d["diagnostics"]["schema_version"], 1);
  EXPECT_EQ(d["diagnostics"]["unapproved_mcp_servers"], 0);
  // No event followed turn/start, so the stage is still the one entered with the user frame.
  EXPECT_EQ(d["turn_stages"]["stage"], "await_dispatch");
  EXPECT_EQ(d["open_items"], 0);
  // A lower bound is enough here: what matters is that the engine was told to stop before the turn
  // was given up.
  EXPECT_GE(requestsOf("turn/interrupt"), 1);
  EXPECT_GE(requestsOf("thread/read"), 1) << "a reconcile ran before the turn was given up";
  // Silence does not spoil the conversation, so the thread id stays for the next prompt, unlike
  // after a degenerate loop.
  EXPECT_EQ(fake_->session()->codexThreadID, "fake-thread-1");
  EXPECT_EQ(fake_->countInLog("outcome=error"), 1);
  EXPECT_EQ(fake_->countInLog("frame=user enter=await_dispatch"), 1);
}

TEST_F(CodexTurnSupervisionTest, AReconciledTerminalEndsALostTurnWithItsTextOnce) {
  // The terminal notification is never sent. The first thread/read reports an idle thread without
  // turns, which recovers nothing; the second carries the finished turn. The test thus also needs
  // a reconcile to be repeatable after an empty answer.
  startScaled(std::string("@request turn/start\ndefault\n") + kAnswer + "\n" +
              "@request thread/read 1\nanswer {\"thread\":{\"id\":\"fake-thread-1\",\"status\":{\"type\":\"idle\"}}}\n"
              "@request thread/read 2\n"
              R"(answer {"thread":{"id":"fake-thread-1","status":{"type":"idle"},"turns":[{"id":"fake-turn-1","status":"completed","items":[{"type":"agentMessage","id":"m1","text":"All set."},{"type":"agentMessage","id":"m2","text":"And one more thing."}]}]}})"
              "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  // m1 was already shown live and is in the recovered turn again, yet it appears once; only m2 is
  // new.
  EXPECT_EQ(sentOf("agent_text"),
            (std::vector<std::string>{R"({"text":"All set."})", R"({"text":"And one more thing."})"}));
  EXPECT_EQ(sentOf("done").size(), 1u);
  // Recovery has to win before the silence budget expires, otherwise the user would get an error
  // for a turn that finished.
  EXPECT_TRUE(sentOf("dead_air").empty());
  EXPECT_EQ(fake_->countInLog("Recovered terminal status=\"completed\" for the active turn via thread/read"), 1);
}

TEST_F(CodexTurnSupervisionTest, AnIdleThreadsRolloutGivesTheFinalAnswer) {
  // Each thread/read says idle and gives no turns, so the engine's own answer never settles the
  // turn and the rollout has to.
  startScaled("@request turn/start\ndefault\n@request thread/read\nanswer {\"thread\":{\"id\":\"fake-thread-1\",\"status\":{\"type\":\"idle\"}}}\n");
  // Lies under the CODEX_HOME set by startScaled, so it can only be built after that call and must
  // be filled before the turn runs.
  const std::string sessions = fake_->dir() + "/codex-home/sessions/2026/01/02";
  ASSERT_TRUE(base::makeDirs(sessions, 0700));
  // Stamped in the future so it counts as after this turn's start.
  const std::string ts = "2099-01-01T00:00:00.123456789Z";
  // The session line ties the log to the thread, and the task lines tie it to the turn. The final
  // text occurs twice, as a final_answer item and as last_agent_message, but must reach the chat
  // once.
  std::string rollout =
      R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":"fake-thread-1"}})" "\n" +
      R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"task_started","turn_id":"fake-turn-1"}})" "\n" +
      R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"item_completed","thread_id":"fake-thread-1","turn_id":"fake-turn-1","item":{"type":"AgentMessage","phase":"final_answer","content":[{"type":"Text","text":"Built the tower."}]}}})" "\n" +
      R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"task_complete","turn_id":"fake-turn-1","last_agent_message":"Built the tower."}})" "\n";
  ASSERT_TRUE(base::atomicWriteFile(sessions + "/rollout-2026-01-02T00-00-00-fake-thread-1.jsonl", rollout));
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"Built the tower."})"});
  // The source in the log line tells this recovery apart from the thread/read one.
  EXPECT_EQ(fake_->countInLog("for the active turn via rollout"), 1);
}

TEST_F(CodexTurnSupervisionTest, RepeatedCallsAreNudgedOnceThenStopped) {
  std::string six;
  for (int i = 0; i < 6; ++i) six += std::string(kCommandDone) + "\n";
  // Six equal calls earn the nudge, the pause leaves time for it, and six more bring the stop. The
  // script holds neither an answer nor a terminal, so the guard alone ends the turn.
  startScaled("@request turn/start\ndefault\n" + six + "sleep 300\n" + six + "sleep 300\n", 0.02);
  auto r = turn();
  // A guard stop marks the turn completed and raises no error, so the result is a success with the
  // notice as its text.
  ASSERT_TRUE(r) << r.error().text();
  auto texts = sentOf("agent_text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("The model got stuck repeating itself, so Kavrino stopped this turn."));
  EXPECT_EQ(sentOf("done").size(), 1u);
  // The nudge is sent by a detached task that may run after the turn has returned, so the test
  // polls for up to 200 × 25 ms, or 5 s.
  for (int i = 0; i < 200 && requestsOf("turn/steer") == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(requestsOf("turn/steer"), 1);
  EXPECT_EQ(fake_->countInLog("You already ran this exact tool call"), 0) << "the note is sent, not logged";
  // One nudge and one interrupt, in two separate log lines, show that the second burst went to the
  // stop and not to another nudge.
  EXPECT_EQ(fake_->countInLog("nudging (stop only if it repeats again)"), 1);
  EXPECT_EQ(fake_->countInLog("interrupting degenerate turn"), 1);
  // The poisoned thread is never resumed.
  EXPECT_EQ(fake_->session()->codexThreadID, "");
}

TEST_F(CodexTurnSupervisionTest, ToolWorkWithoutAnswerGetsOneFinalSummaryContinuation) {
  const std::string completed2 =
      R"(notify turn/completed {"threadId":"fake-thread-1","turn":{"id":"fake-turn-2","status":"completed","items":[]}})";
  struct Case {
    const char* name;
    std::string second;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"answers", std::string(R"(notify item/completed {"threadId":"fake-thread-1","turnId":"fake-turn-2","item":{"type":"agentMessage","id":"m9","text":"Done: listed the files."}})") + "\n" + completed2, true},
           {"still silent", completed2, false},
       }) {
    SCOPED_TRACE(c.name);
    // The first turn runs a command and completes without any assistant text, which is what
    // triggers the continuation. The second rule then decides whether the continuation speaks.
    startScaled(std::string("@request turn/start 1\ndefault\n") + kCommandDone + "\n" + kCompleted +
                    "\n@request turn/start 2\ndefault\n" + c.second + "\n",
                0.02);
    auto r = turn();
    EXPECT_EQ(requestsOf("turn/start"), 2);
    int summaries = 0;
    // Each received line adds 1 or 0 through the bool, so the sum counts the prompts asking for a
    // summary.
    for (const auto& line : fake_->inputs()) summaries += line.find("concise final summary") != std::string::npos;
    EXPECT_EQ(summaries, 1);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(sentOf("done").size(), 1u);
    } else {
      ASSERT_FALSE(r);
      // A continuation that is silent too ends in an error instead of a further continuation; the
      // count of two turn/start requests above holds for both cases.
      EXPECT_EQ(r.error().text(), kCodexNoAssistantText);
    }
    TearDown();
    sent_.clear();
  }
}

TEST_F(CodexTurnSupervisionTest, ThreadStartThatNeverAnswersRestartsOnceThenNamesTheStage) {
  // No thread ever starts, so the stall lies before the turn, and a restarted engine meets the
  // same silence.
  startScaled("@request thread/start\nsleep 600000\n", 0.005);
  // The second engine has to be started within the budget that follows the restart: the
  // scaled set-up budget (550 ms) was too short for that on a loaded machine.
  setCodexPreDispatchBudgetForTesting(std::chrono::seconds(3));
  CodexPromptArgs args;
  args.prompt = "hello";
  args.mcpConfigPath = mcpPath_;
  args.model = "gpt-5.4";
  auto r = RunCodexPrompt(*fake_->session(), args, [](desktopwire::StreamMessage) {});
  ASSERT_FALSE(r);
  // The message names the stage that was stuck, here loading the conversation, so it differs from
  // the one for an engine that never sends its request.
  EXPECT_EQ(r.error().text(), "Couldn't start the model (stuck loading the conversation) — please retry.");
  // Counted from our log: at this scale the second engine may be ended before it writes its
  // own record.
  EXPECT_EQ(fake_->countInLog("[CODEX][APP-SERVER] started pid="), 2) << fake_->log();
  EXPECT_EQ(fake_->countInLog("restarting the app-server once"), 1);
}

// Child agents, from the app-server's own notifications.
const char* const kChildStarted =
    R"(notify thread/started {"thread":{"id":"child-1","parentThreadId":"fake-thread-1","agentRole":"worker","preview":"Fix the door"}})" "\n"
    R"(notify turn/started {"threadId":"child-1","turn":{"id":"ct-1"}})" "\n";

TEST_F(CodexTurnTest, ParentEndWaitsForRunningChildrenAndKeepsTheirWordsOut) {
  // The parent's terminal comes before the child's report and the child's own terminal. If the
  // turn ended at the first of these, the child's last card could not read "finished".
  start(std::string("@request turn/start\ndefault\n") + kChildStarted +
        R"(notify item/started {"threadId":"child-1","turnId":"ct-1","item":{"type":"commandExecution","id":"cc","command":"cat door.lua","status":"inProgress"}})" "\n" +
        kCommandDone + "\n" + kAnswer + "\n" + kCompleted + "\n" +
        R"(notify item/completed {"threadId":"child-1","turnId":"ct-1","item":{"type":"agentMessage","id":"cm","text":"child report"}})" "\n"
        R"(notify turn/completed {"threadId":"child-1","turn":{"id":"ct-1","status":"completed"}})" "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  // The child's message must not be mixed into the parent's answer; it shows up as the summary of
  // its card instead.
  EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"All set."})"});
  EXPECT_EQ(sentOf("done").size(), 1u);
  auto hints = sentOf("working_hint");
  // The waiting hint appears once, with the number of children still running, and is not repeated
  // as further events arrive.
  EXPECT_EQ(std::count(hints.begin(), hints.end(), "{\"detail\":\"\u00b7 1 running\",\"label\":\"Waiting for subagents\"}"), 1);
  // A child's own hints name it; the parent's name no agent.
  int childHints = 0, parentHints = 0;
  // The two commands differ, so each hint can be traced: "cat door.lua" gives the child's "Reading
  // files", and "ls -la" comes from the parent's kCommandDone.
  for (const auto& h : hints) {
    auto j = *base::parseJson(h);
    if (j.contains("agent_id")) {
      ++childHints;
      EXPECT_EQ(j["agent_id"], "child-1") << h;
      EXPECT_EQ(j["label"], "Reading files") << h;
    } else if (j.value("detail", "") == "ls -la") {
      ++parentHints;
    }
  }
  EXPECT_EQ(childHints, 1) << ::testing::PrintToString(hints);
  EXPECT_EQ(parentHints, 1) << ::testing::PrintToString(hints);
  EXPECT_GE(parentHints, 1);
  auto cards = sentOf("subagent_update");
  // Checked before back() is used, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(cards.empty());
  auto last = *base::parseJson(cards.back());
  EXPECT_EQ(last["agent_id"], "child-1");
  EXPECT_EQ(last["provider"], "codex");
  EXPECT_EQ(last["parent_id"], "fake-thread-1");
  EXPECT_EQ(last["state"], "finished");
  EXPECT_EQ(last["summary"], "child report");
}

// Stands for the script mirror's interceptor: child-1's patch edits were refused n times.
class RefusingInterceptor : public codexApplyPatchInterceptor {
 public:
  explicit RefusingInterceptor(int n) : n_(n) {}
  std::pair<int, std::chrono::system_clock::time_point> AgentRefusals(const std::string& agent) const override {
    // Any other agent reports zero refusals, so a stop of anything but child-1 would show up as a
    // failure.
    if (agent != "child-1") return {0, {}};
    // The time is computed on each call, so the first refusal always looks 30 s old however long
    // the turn has been running. The "wasted_since=30s" check depends on that.
    return {n_, std::chrono::system_clock::now() - 30s};
  }

 private:
  int n_;
};

TEST_F(CodexTurnTest, AChildWhoseEditsKeepBeingRefusedIsStoppedAlone) {
  // The two values lie on either side of the limit: 2 refusals are tolerated and 3 stop the child.
  for (int refusals : {2, 3}) {
    SCOPED_TRACE(refusals);
    // A credits turn: its launch keeps the chat's proxy, opened here for the same gateway.
    start(std::string("@request mcpServerStatus/list\n") +
          R"(answer {"data":[{"name":"kavrino","tools":{"kavrino_listchildren":{}},"authStatus":"unsupported"},)"
          R"({"name":"kavrino_harness","tools":{"shell":{}},"authStatus":"unsupported"}]})" "\n"
          "@request turn/start\ndefault\n" + kChildStarted + kAnswer + "\n" + kCompleted + "\n" +
          R"(notify turn/completed {"threadId":"child-1","turn":{"id":"ct-1","status":"completed"}})" "\n");
    // Opened before the turn so that the interceptor can be planted in it; the turn then has to
    // pick up this same proxy.
    auto proxy = ensureCodexTurnProxy(*fake_->session(), mcp::codexKavrinoAIAPIGatewayBase(""));
    ASSERT_TRUE(proxy);
    proxy->setApplyPatchInterceptorForTesting(std::make_unique<RefusingInterceptor>(refusals));
    auto r = turn("hello", true);
    // If the turn had opened a proxy of its own, the planted refusals would never be read and the
    // case with 2 would pass for the wrong reason.
    EXPECT_EQ(fake_->session()->codexTurnProxy, proxy) << "the turn read another proxy";
    closeCodexTurnProxy(*fake_->session());
    ASSERT_TRUE(r) << r.error().text();
    const bool stopped = refusals > 2;
    // The child is stopped by name with the reason in the log, while the parent's own stop would
    // log "interrupting turn" instead.
    EXPECT_EQ(fake_->countInLog("stopped child thread=\"child-1\" reason=apply_patch_thrash"), stopped ? 1 : 0)
        << fake_->log();
    EXPECT_EQ(fake_->countInLog("guard_stop guard=apply_patch_thrash turn="), stopped ? 1 : 0);
    EXPECT_EQ(fake_->countInLog("wasted_since=30s"), stopped ? 1 : 0);
    // Only the last card counts, since earlier ones show the child still at work.
    auto last = *base::parseJson(sentOf("subagent_update").back());
    if (stopped) {
      EXPECT_EQ(last["state"], "stopped");
      EXPECT_EQ(last["error"], "Kavrino stopped this agent: its edits kept being refused (the same patch, or no change).");
    } else {
      EXPECT_EQ(last["state"], "finished");
    }
    // Holds for both counts: the parent's answer and its single "done" are unaffected by what
    // happens to the child.
    EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"All set."})"});
    EXPECT_EQ(sentOf("done").size(), 1u);
    TearDown();
    sent_.clear();
  }
}

// Stands for the script mirror's interceptor: the parent's patch edits were refused n times.
class ParentRefusingInterceptor : public codexApplyPatchInterceptor {
 public:
  // The first refusal is fixed at construction, 20 s in the past, so repeated reads agree as they
  // would for one real event.
  explicit ParentRefusingInterceptor(int n) : n_(n), first_(std::chrono::system_clock::now() - 20s) {}
  int Refusals() const override { return n_; }
  std::chrono::system_clock::time_point FirstRefusalAt() const override { return first_; }

 private:
  int n_;
  std::chrono::system_clock::time_point first_;
};

TEST_F(CodexTurnTest, AParentWhosePatchesKeepBeingRefusedIsStoppedAndKeepsItsThread) {
  for (int refusals : {2, 3}) {
    SCOPED_TRACE(refusals);
    // The script is the same for both counts and always offers an answer and a terminal, so any
    // difference in the outcome comes from the refusals alone.
    start(std::string("@request mcpServerStatus/list\n") +
          R"(answer {"data":[{"name":"kavrino","tools":{"kavrino_listchildren":{}},"authStatus":"unsupported"},)"
          R"({"name":"kavrino_harness","tools":{"shell":{}},"authStatus":"unsupported"}]})" "\n"
          "@request turn/start\ndefault\n" + kCommandDone + "\n" + kAnswer + "\n" + kCompleted + "\n");
    auto proxy = ensureCodexTurnProxy(*fake_->session(), mcp::codexKavrinoAIAPIGatewayBase(""));
    ASSERT_TRUE(proxy);
    proxy->setApplyPatchInterceptorForTesting(std::make_unique<ParentRefusingInterceptor>(refusals));
    // The waiver names the turn to be credited, so this test needs a billing id where the others
    // leave it empty.
    billingTurnID_ = "bill-1";
    const auto savedDelays = supervision::codexLoopWaiverRetryDelaySnapshot();
    // An empty list of retry delays keeps the waiver from waiting between tries. The old list is
    // global, so it is saved here and restored straight after the turn.
    supervision::setCodexLoopWaiverRetryDelays({});
    auto r = turn("hello", true);
    closeCodexTurnProxy(*fake_->session());
    supervision::setCodexLoopWaiverRetryDelays(savedDelays);
    billingTurnID_.clear();
    ASSERT_TRUE(r) << r.error().text();
    const bool stopped = refusals > 2;
    // The log must name the parent's own thread and turn, which shows that the ids were read
    // before the active turn was cleared.
    EXPECT_EQ(fake_->countInLog("guard=apply_patch_thrash refusals=3 thread=\"fake-thread-1\" turn=\"fake-turn-1\"; "
                                "interrupting turn (thread kept)"),
              stopped ? 1 : 0)
        << fake_->log();
    // A credits turn asks for its wasted spend back, from the first refusal on.
    EXPECT_EQ(fake_->countInLog("[CODEX][WAIVER] requesting turn=\"bill-1\" guard=apply_patch_thrash"), stopped ? 1 : 0)
        << fake_->log();
    if (stopped) {
      // The notice is the only text: the scripted "All set." comes after the stop and must not be
      // shown.
      EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{base::dumpJson(base::Json{{"text", kCodexApplyPatchThrashStopText}})});
      EXPECT_EQ(requestsOf("turn/interrupt"), 1);
      // The thread is kept for the next prompt.
      EXPECT_EQ(fake_->session()->codexThreadID, "fake-thread-1");
    } else {
      EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"All set."})"});
    }
    // A stop for refused patches is a completed turn, so "done" is sent once in either case.
    EXPECT_EQ(sentOf("done").size(), 1u);
    TearDown();
    sent_.clear();
  }
}

TEST_F(CodexTurnTest, FrameEndingWithAnUnfinishedChildStopsItAndTheEngine) {
  // The engine dies while the parent waits for its child.
  start(std::string("@request turn/start\ndefault\n") + kChildStarted + kAnswer + "\n" + kCompleted + "\nexit 0\n");
  (void)turn();
  // The reason shows that the child was ended along with the parent's frame and not by a guard or
  // a watchdog.
  EXPECT_EQ(fake_->countInLog("stopped child thread=\"child-1\" reason=parent_frame_ended"), 1);
  EXPECT_GE(fake_->countInLog("orphaned_child_agents"), 1);
  auto cards = sentOf("subagent_update");
  ASSERT_FALSE(cards.empty());
  EXPECT_EQ((*base::parseJson(cards.back()))["state"], "stopped");
}

TEST_F(CodexTurnTest, PlaytestRunnerReportIsOnePlaytestResultNeverAnswerText) {
  // The same report arrives twice, first as the child's own message and then inside the result of
  // the parent's wait. The prompt given to spawnAgent is what marks the child as a playtest.
  start(std::string("@request turn/start\ndefault\n") +
        R"(notify item/completed {"threadId":"fake-thread-1","item":{"type":"collabAgentToolCall","id":"sp","tool":"spawnAgent","prompt":"Start a playtest and use only playtest tools","receiverThreadIds":["pt-1"]}})" "\n"
        R"(notify item/started {"threadId":"fake-thread-1","item":{"type":"collabAgentToolCall","id":"w","tool":"wait","receiverThreadIds":["pt-1"]}})" "\n"
        R"(notify turn/started {"threadId":"pt-1","turn":{"id":"pt-turn"}})" "\n"
        R"(notify item/completed {"threadId":"pt-1","item":{"type":"agentMessage","id":"pm","text":"Playtest passed: the door opens."}})" "\n"
        R"(notify turn/completed {"threadId":"pt-1","turn":{"id":"pt-turn","status":"completed"}})" "\n"
        R"(notify item/completed {"threadId":"fake-thread-1","item":{"type":"collabAgentToolCall","id":"w","tool":"wait","receiverThreadIds":["pt-1"],"agentsStates":{"pt-1":{"status":"completed","message":"Playtest passed: the door opens."}}}})" "\n" +
        kAnswer + "\n" + kCompleted + "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  // One result for the two deliveries, and as a playtest_result, so the report cannot pass for the
  // parent's answer.
  EXPECT_EQ(sentOf("playtest_result"), std::vector<std::string>{R"({"message":"Playtest passed: the door opens."})"});
  EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"All set."})"});
  EXPECT_EQ(requestsOf("turn/start"), 1) << "the parent answered after the report";
}

TEST_F(CodexTurnTest, AParentThatNeverAnswersThePlaytestContinuesOnceWithItsResult) {
  // Here the parent neither waits for the child nor speaks after it, so the result would be lost
  // without a continuation.
  const std::string playtest =
      R"(notify item/completed {"threadId":"fake-thread-1","item":{"type":"collabAgentToolCall","id":"sp","tool":"spawnAgent","prompt":"Start a playtest and use only playtest tools","receiverThreadIds":["pt-1"]}})" "\n"
      R"(notify turn/started {"threadId":"pt-1","turn":{"id":"pt-turn"}})" "\n"
      R"(notify item/completed {"threadId":"pt-1","item":{"type":"agentMessage","id":"pm","text":"Playtest failed: the door sticks."}})" "\n"
      R"(notify turn/completed {"threadId":"pt-1","turn":{"id":"pt-turn","status":"completed"}})" "\n";
  const std::string completed2 =
      R"(notify turn/completed {"threadId":"fake-thread-1","turn":{"id":"fake-turn-2","status":"completed","items":[]}})";
  struct Case {
    const char* name;
    // Played under the second turn/start, hence the terminal for fake-turn-2 in each case.
    std::string second;  // what the continuation's turn shows
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"answers", std::string(R"(notify item/completed {"threadId":"fake-thread-1","turnId":"fake-turn-2","item":{"type":"agentMessage","id":"m2","text":"The door sticks; I'll fix the hinge."}})") + "\n" + completed2, true},
           // A continuation never continues again: a report alone ends it, silence fails it.
           {"reports again", playtest + completed2, true},
           {"silent", completed2, false},
       }) {
    SCOPED_TRACE(c.name);
    start("@request turn/start 1\ndefault\n" + playtest + kCompleted + "\n@request turn/start 2\ndefault\n" + c.second + "\n");
    auto r = turn();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), kCodexNoAssistantText);
    }
    // Two in every case, "reports again" included: a fresh report inside the continuation does not
    // start a third turn.
    EXPECT_EQ(requestsOf("turn/start"), 2);
    int continuations = 0;
    for (const auto& line : fake_->inputs()) {
      // Picks out the continuation prompt among all requests by a fixed phrase, then checks that
      // it carries the report's text.
      if (line.find("the roblox_tester subagent finished") == std::string::npos) continue;
      ++continuations;
      EXPECT_THAT(line, HasSubstr("Playtest failed: the door sticks."));
    }
    EXPECT_EQ(continuations, 1);
    // Only the first result is compared, because the case that reports again may add another.
    EXPECT_EQ(sentOf("playtest_result").front(), R"({"message":"Playtest failed: the door sticks."})");
    // A continuation that stays silent fails the turn, so it sends no "done".
    EXPECT_EQ(sentOf("done").size(), c.ok ? 1u : 0u);
    TearDown();
    sent_.clear();
  }
}

TEST_F(CodexTurnSupervisionTest, SilentChildIsStoppedAloneAndTheHeldParentEnds) {
  // The child starts a turn and then says nothing, while the parent has already answered and
  // completed. Only stopping the child can release the held end.
  startScaled(std::string("@request turn/start\ndefault\n") + kChildStarted + kAnswer + "\n" + kCompleted + "\n");
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fake_->countInLog("stopped child thread=\"child-1\" reason=watchdog_"), 1);
  // Zero here rules out the other way a child can end, namely being swept up when the parent's
  // frame closes.
  EXPECT_EQ(fake_->countInLog("parent_frame_ended"), 0);
  auto last = *base::parseJson(sentOf("subagent_update").back());
  EXPECT_EQ(last["state"], "stopped");
  // The card gives the user a plain reason, while the log keeps the watchdog's name.
  EXPECT_EQ(last["error"], "Kavrino stopped this agent: it stopped responding.");
  EXPECT_EQ(sentOf("done").size(), 1u);
}

TEST_F(CodexTurnSupervisionTest, LoopingChildIsStoppedAloneWhileTheParentGoesOn) {
  std::string loop;
  // Six equal calls are enough to stop a child; for the parent the same number earns only a nudge.
  for (int i = 0; i < 6; ++i) {
    loop += R"(notify item/completed {"threadId":"child-1","turnId":"ct-1","item":{"type":"commandExecution","id":"c1","command":"ls -la","status":"completed"}})" "\n";
  }
  // The parent's answer and terminal follow the loop directly, so they also show that the parent
  // still goes on after the child's stop.
  startScaled(std::string("@request turn/start\ndefault\n") + kChildStarted + loop + kAnswer + "\n" + kCompleted + "\n",
              0.02);
  auto r = turn();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fake_->countInLog("stopped child thread=\"child-1\" reason=loop_guard_"), 1);
  EXPECT_EQ(fake_->countInLog("[CODEX][CHILD] guard_stop guard="), 1);
  // The parent's guard must not count a child's items, or the whole turn would be interrupted for
  // it.
  EXPECT_EQ(fake_->countInLog("interrupting degenerate turn"), 0);
  auto last = *base::parseJson(sentOf("subagent_update").back());
  EXPECT_EQ(last["state"], "stopped");
  EXPECT_EQ(last["error"], "Kavrino stopped this agent: it was repeating the same steps.");
  EXPECT_EQ(sentOf("agent_text"), std::vector<std::string>{R"({"text":"All set."})"});
}

TEST_F(CodexTurnSupervisionTest, ACreditsEngineThatNeverSendsItsModelRequestIsFenced) {
  // turn/start is accepted and nothing follows; credits turns need the harness tools.
  startScaled(
      "@request mcpServerStatus/list\n"
      R"(answer {"data":[{"name":"kavrino","tools":{"kavrino_listchildren":{}},"authStatus":"unsupported"},)"
      R"({"name":"kavrino_harness","tools":{"shell":{}},"authStatus":"unsupported"}]})"
      "\n",
      0.005);
  base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://127.0.0.1:9/api/ai");
  // Every first-output feature on, without asking a site; the timeline names the stall.
  base::env::set("KAVRINO_HELPER_FIRST_OUTPUT_DISABLED", "");
  // Collects the posted events so they can be checked after the run.
  std::vector<base::Json> events;
  // The poster is a global that is replaced below by a lambda holding a reference to the local
  // events, so it has to be put back before this function returns.
  auto savedPost = postCodexTurnTimeline;
  postCodexTurnTimeline = [&](const std::string&, const base::Json& e) { events.push_back(e); };
  CodexPromptArgs args;
  args.prompt = "hello";
  args.mcpConfigPath = mcpPath_;
  args.model = "gpt-5.4";
  args.credits = true;
  auto r = RunCodexPrompt(*fake_->session(), args, [](desktopwire::StreamMessage) {});
  base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
  base::env::unset("KAVRINO_HELPER_FIRST_OUTPUT_DISABLED");
  // Restored ahead of the first ASSERT, which would return early on failure and leave the global
  // pointing at a dead vector.
  postCodexTurnTimeline = savedPost;
  // One event covers the whole prompt, and its timeline counts both frames: the first launch and
  // the relaunch.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "pre_dispatch_stall");
  EXPECT_EQ(events[0]["timeline"]["frames"], 2);
  // Zero requests confirm that the stall came before the model was ever asked.
  EXPECT_EQ(events[0]["timeline"]["parent_requests"], 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Couldn't start the model (stuck waiting for the AI engine to send the request) — please retry.");
  // The relaunch after the first fence talks to the proxy under the next generation.
  auto pids = fake_->recordOf("pid");
  ASSERT_EQ(pids.size(), 2u);
  bool relaunchOnE1 = false;
  // Looks through the launch arguments of both processes for an address ending in /e1; the closing
  // quote keeps a longer suffix from matching.
  for (const auto& arg : fake_->recordOf("arg")) relaunchOnE1 = relaunchOnE1 || arg.find("/e1\"") != std::string::npos;
  EXPECT_TRUE(relaunchOnE1);
  auto proxy = fake_->session()->codexTurnProxy;
  ASSERT_TRUE(proxy);
  // Each fence moves the proxy on by one generation: the first engine had /e0, the relaunch /e1,
  // and the second fence leaves /e2.
  const std::string base = proxy->BaseURL();
  ASSERT_EQ(base.substr(base.size() - 3), "/e2");
  base::net::ClientRequest late;
  late.method = "POST";
  // Cuts the three characters of "/e2" and puts "/e0" in their place, which gives the address the
  // first engine would use for a late request.
  late.url = base.substr(0, base.size() - 3) + "/e0/responses";
  late.body = "{}";
  late.headers.set("X-Kavrino-API-Key", "kavrino_test_key_0123456789");
  auto refused = base::net::fetch(late);
  // The fetch itself succeeds, because the proxy is still listening; the refusal is in the HTTP
  // status.
  ASSERT_TRUE(refused);
  // The retired generation answers by itself with 503 and a fixed body, so a late request from a
  // fenced engine is turned away at the proxy.
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "kavrino turn proxy: turn already ended\n");
}

}  // namespace turn_test
}  // namespace kavrino::codex
