#include "desktop/ws_conn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/net/http_server.h"
#include "claude/session.h"
#include "desktop/session_manager.h"
#include "desktop/ws_client_test.h"

namespace kavrino::desktop {
namespace ws_conn_test {

using testing_support::TinyClient;
using WsConnTest = testing_support::DesktopServerTest;

TEST_F(WsConnTest, AFailingHandlerAnswersAndTheConnectionLivesOn) {
  setRequestHandler("explode", [](wsConn&, desktopwire::InferenceRequest&) { throw std::runtime_error("boom"); });
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());

  c.sendText(R"({"type":"explode","session_id":"chat-9"})");
  auto reply = nlohmann::json::parse(c.readText());
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["session_id"], "chat-9");
  EXPECT_EQ(reply["error"], "Kavrino hit an internal error handling explode; this chat was stopped. Send your message again.");

  // Without a chat nothing is sent for the failure, and the next request is still served.
  c.sendText(R"({"type":"explode"})");
  c.sendText("not json");
  EXPECT_EQ(c.readText(), R"({"type":"error","error":"Invalid request format"})");
  setRequestHandler("explode", nullptr);
}

TEST_F(WsConnTest, RequestsEvictSessionsIdleForFifteenMinutes) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  auto idle = claude::NewClaudeSession("idle-chat", "/tmp");
  idle->MarkActive();
  sessionManager().Add("idle-chat", idle);
  int before = sessionManager().Count();

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  clock.advance(std::chrono::minutes(14));
  c.sendText(R"({"type":"delete_session","session_id":"other"})");
  c.sendText("x");
  ASSERT_FALSE(c.readText().empty());
  EXPECT_EQ(sessionManager().Count(), before);

  clock.advance(std::chrono::minutes(1));
  c.sendText(R"({"type":"stop","session_id":"other"})");
  ASSERT_FALSE(c.readText().empty());
  EXPECT_EQ(sessionManager().Get("idle-chat"), nullptr);
}

TEST(WsHandlerKind, Labels) {
  EXPECT_EQ(wsHandlerKind("  "), "prompt");
  EXPECT_EQ(wsHandlerKind(" stop "), "stop");
  EXPECT_EQ(wsHandlerKind(std::string(50, 'x')), std::string(40, 'x'));
}

}  // namespace
}  // namespace kavrino::desktop
