#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude/driver_hooks.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_client_test.h"
#include "desktop/ws_conn.h"
#include "feed/subagent_dock.h"
#include "session/engine_client.h"
#include "sourcecontrol/turn_end_notices.h"

namespace kavrino::desktop {
namespace stop_test {

using nlohmann::json;
using testing_support::TinyClient;

std::string stopJSON(const std::string& chat) { return json({{"type", "stop"}, {"session_id", chat}}).dump(); }
json stopped(const std::string& chat) { return {{"type", "stopped"}, {"session_id", chat}}; }

class StopTest : public testing_support::DesktopServerTest {
 protected:
  void SetUp() override {
    DesktopServerTest::SetUp();
    registerTurnControlHandlers();
    claude::resetDriverHooksForTesting();
  }
  void TearDown() override {
    for (const auto& chat : chats_) {
      agentenv::sessionManager().Remove(chat);
      marker_->endProcessing(chat);
    }
    claude::resetDriverHooksForTesting();
    DesktopServerTest::TearDown();
  }
  session::ClaudeSessionPtr addSession(const std::string& chat, const std::string& provider) {
    auto s = session::NewClaudeSession(chat, "/tmp");
    s->provider = provider;
    agentenv::sessionManager().Add(chat, s);
    chats_.push_back(chat);
    return s;
  }
  void markProcessing(const std::string& chat) {
    marker_->beginProcessing(chat);
    chats_.push_back(chat);
  }
  // The next frame after everything sent so far has been handled: an invalid frame is
  // answered in order on the reading task.
  static json nextAfterBarrier(TinyClient& c) {
    c.sendText("x");
    return json::parse(c.readText());
  }

  std::shared_ptr<wsConn> marker_ = std::make_shared<wsConn>(nullptr, true);
  std::vector<std::string> chats_;
};

// A Codex engine client that only counts its shutdowns.
struct CountingEngine : session::CodexEngineClient {
  std::shared_ptr<base::Process> engineProcess() const override { return nullptr; }
  base::Status interruptActiveTurn(std::chrono::milliseconds) override { return {}; }
  void shutdown() override { ++shutdowns; }
  std::atomic<int> shutdowns{0};
};

const json kBarrier = {{"type", "error"}, {"error", "Invalid request format"}};

TEST_F(StopTest, IdleChatIsAnsweredAtOnceAndAProcessingChatWithoutSessionByItsTurn) {
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  // White space is part of the identifier as received.
  c.sendText(stopJSON(" never-prompted "));
  EXPECT_EQ(json::parse(c.readText()), stopped(" never-prompted "));

  // An idle Claude chat keeps its session untouched.
  auto idle = addSession("idle-claude", "claude");
  c.sendText(stopJSON("idle-claude"));
  EXPECT_EQ(json::parse(c.readText()), stopped("idle-claude"));
  EXPECT_FALSE(idle->isKilled());
  EXPECT_EQ(agentenv::sessionManager().Get("idle-claude"), idle);

  // A chat deleted mid-turn: the turn still runs and ends with "stopped", which is the
  // stop's one answer (to this connection too, as another one started the turn).
  markProcessing("no-session");
  c.sendText(stopJSON("no-session"));
  EXPECT_EQ(nextAfterBarrier(c), kBarrier);
  EXPECT_TRUE(marker_->isProcessing("no-session"));
  runningChatTurn("no-session")->end(std::nullopt, nullptr, nullptr);
  EXPECT_EQ(json::parse(c.readText()), stopped("no-session"));
  EXPECT_FALSE(marker_->isProcessing("no-session"));
}

TEST_F(StopTest, ProcessingClaudeChatIsInterruptedAndAnsweredByItsTurn) {
  auto s = addSession("busy-claude", "claude");
  markProcessing("busy-claude");
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(stopJSON("busy-claude"));
  EXPECT_EQ(nextAfterBarrier(c), kBarrier) << "nothing is sent before the turn ends";
  EXPECT_TRUE(s->isKilled());
  EXPECT_TRUE(s->consumeInterrupted());
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->needsRestart);
  }
  EXPECT_EQ(agentenv::sessionManager().Get("busy-claude"), s);
  EXPECT_TRUE(marker_->isProcessing("busy-claude"));
  // The turn belongs to another connection, whose task answers there with "stopped"
  // (whatever the engine ended with): this connection gets its own once the turn ended.
  TurnPtr turn = runningChatTurn("busy-claude");
  ASSERT_TRUE(turn);
  std::vector<std::string> ownerGot;
  desktopwire::StreamMessage done;
  done.Type = "done";
  turn->end(
      done,
      [] {
        desktopwire::StreamMessage m;
        m.Type = "stopped";
        return m;
      },
      [&](const desktopwire::StreamMessage& m) { ownerGot.push_back(m.Type); });
  EXPECT_EQ(ownerGot, std::vector<std::string>{"stopped"});
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-claude"));
  EXPECT_FALSE(marker_->isProcessing("busy-claude"));

  // A stop that comes once the turn has ended is answered at once and kills nothing.
  c.sendText(stopJSON("busy-claude"));
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-claude"));
  EXPECT_FALSE(s->consumeInterrupted());
}

TEST_F(StopTest, ProcessingCodexChatIsTornDownWithTheSaveNoticeFirst) {
  auto s = addSession("busy-codex", "codex");
  markProcessing("busy-codex");
  bool interrupted = false;
  claude::driverHooks().interruptCodex = [&](session::ClaudeSession&) { interrupted = true; };
  // Another read of the turn's script edits is under way: they are reported as not checked.
  ASSERT_TRUE(s->tryStartCodexTurnEndSnapshot());

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(stopJSON("busy-codex"));
  json notice = json::parse(c.readText());
  EXPECT_EQ(notice["type"], "script_save_notice");
  EXPECT_EQ(notice["session_id"], "busy-codex");
  EXPECT_EQ(notice["content"],
            json({{"state", "unsaved"}, {"text", sourcecontrol::kCodexNotCheckedNoticeText}, {"scripts", nullptr}}));
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-codex"));

  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(s->ConsumeCodexImmediateStopSent()) << "the turn's own terminal message must stay silent";
  EXPECT_EQ(agentenv::sessionManager().Get("busy-codex"), nullptr);
  EXPECT_FALSE(marker_->isProcessing("busy-codex"));

  // A second stop finds nothing running and is answered at once; no notice is sent while
  // the turn-end save holds the report.
  c.sendText(stopJSON("busy-codex"));
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-codex"));
  auto saving = addSession("busy-codex-2", "codex");
  ASSERT_TRUE(saving->beginCodexTurnEndFlushForTurn(saving->codexTurnGeneration()));
  markProcessing("busy-codex-2");
  c.sendText(stopJSON("busy-codex-2"));
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-codex-2"));
}

TEST_F(StopTest, IdleCodexChatWithRunningAgentsStopsTheEngineAndTheAgents) {
  auto s = addSession("agents-codex", "codex");
  std::vector<std::string> updates;
  auto dock = feed::sessionSubagentDock(*s);
  dock->observe("agent-1", [&](desktopwire::StreamMessage m) { updates.push_back(m.Content); },
                {.provider = "codex", .state = "running"});
  auto engine = std::make_shared<CountingEngine>();
  s->codexClient = engine;
  s->codexPersistentRunning = true;

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(stopJSON("agents-codex"));
  EXPECT_EQ(json::parse(c.readText()), stopped("agents-codex"));
  EXPECT_EQ(engine->shutdowns, 1);
  EXPECT_EQ(s->codexClient, nullptr);
  EXPECT_FALSE(dock->anyRunning("codex"));
  EXPECT_EQ(dock->snapshot("agent-1").first.State, "stopped");

  // Nothing left running: the engine is not stopped again.
  c.sendText(stopJSON("agents-codex"));
  EXPECT_EQ(json::parse(c.readText()), stopped("agents-codex"));
  EXPECT_EQ(engine->shutdowns, 1);
  EXPECT_EQ(agentenv::sessionManager().Get("agents-codex"), s);
}

}  // namespace
}  // namespace kavrino::desktop
