#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude/driver_hooks.h"
#include "desktop/codex_turn_hooks.h"
#include "desktop/session_manager.h"
#include "desktop/ws_client_test.h"
#include "desktop/ws_conn.h"
#include "feed/subagent_dock.h"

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
    resetCodexTurnHooksForTesting();
  }
  void TearDown() override {
    for (const auto& chat : chats_) {
      sessionManager().Remove(chat);
      marker_->endProcessing(chat);
    }
    claude::resetDriverHooksForTesting();
    resetCodexTurnHooksForTesting();
    DesktopServerTest::TearDown();
  }
  session::ClaudeSessionPtr addSession(const std::string& chat, const std::string& provider) {
    auto s = session::NewClaudeSession(chat, "/tmp");
    s->provider = provider;
    sessionManager().Add(chat, s);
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
  EXPECT_EQ(sessionManager().Get("idle-claude"), idle);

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
  EXPECT_EQ(sessionManager().Get("busy-claude"), s);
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
  codexTurnHooks().codexStopSaveNotice = [](session::ClaudeSession&) -> std::optional<CodexScriptSaveNotice> {
    return CodexScriptSaveNotice{"unsaved", "1 script was not saved to Studio", json::array({{{"path", "a.lua"}}})};
  };

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(stopJSON("busy-codex"));
  json notice = json::parse(c.readText());
  EXPECT_EQ(notice["type"], "script_save_notice");
  EXPECT_EQ(notice["session_id"], "busy-codex");
  EXPECT_EQ(notice["content"],
            json({{"state", "unsaved"}, {"text", "1 script was not saved to Studio"}, {"scripts", {{{"path", "a.lua"}}}}}));
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-codex"));

  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(s->ConsumeCodexImmediateStopSent()) << "the turn's own terminal message must stay silent";
  EXPECT_EQ(sessionManager().Get("busy-codex"), nullptr);
  EXPECT_FALSE(marker_->isProcessing("busy-codex"));

  // A second stop finds nothing running and is answered at once; a blank notice is not sent.
  codexTurnHooks().codexStopSaveNotice = [](session::ClaudeSession&) -> std::optional<CodexScriptSaveNotice> {
    return CodexScriptSaveNotice{"unsaved", "  ", json::array()};
  };
  c.sendText(stopJSON("busy-codex"));
  EXPECT_EQ(json::parse(c.readText()), stopped("busy-codex"));
  addSession("busy-codex-2", "codex");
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
  int engineStops = 0;
  codexTurnHooks().stopCodexEngine = [&](session::ClaudeSession&) { ++engineStops; };

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(stopJSON("agents-codex"));
  EXPECT_EQ(json::parse(c.readText()), stopped("agents-codex"));
  EXPECT_EQ(engineStops, 1);
  EXPECT_FALSE(dock->anyRunning("codex"));
  EXPECT_EQ(dock->snapshot("agent-1").first.State, "stopped");

  // Nothing left running: the engine is not stopped again.
  c.sendText(stopJSON("agents-codex"));
  EXPECT_EQ(json::parse(c.readText()), stopped("agents-codex"));
  EXPECT_EQ(engineStops, 1);
  EXPECT_EQ(sessionManager().Get("agents-codex"), s);
}

}  // namespace
}  // namespace kavrino::desktop
