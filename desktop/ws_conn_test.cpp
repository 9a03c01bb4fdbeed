#include "desktop/ws_conn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/net/http_server.h"
#include "session/session.h"
#include "desktop/session_manager.h"
#include "desktop/ws_client_test.h"
#include "desktop/write_path.h"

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
  auto idle = session::NewClaudeSession("idle-chat", "/tmp");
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

// A stand-in prompt handler: the chat's turn starts and ends on the connection (which so
// prepares, and owns, the chat's session) and the request is acknowledged.
void installOwningPromptHandler() {
  setPromptHandler([](wsConn& c, desktopwire::InferenceRequest& req) {
    TurnPtr turn = c.beginTurn(req.SessionID);
    if (!sessionManager().Get(req.SessionID)) sessionManager().Add(req.SessionID, session::NewClaudeSession(req.SessionID, "/tmp"));
    if (turn) turn->end(std::nullopt, nullptr, nullptr);
    sendChatError(c, req.SessionID, "ack");
  });
}

bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST_F(WsConnTest, EachDesktopConnectionTakesOnlyItsOwnSessionsAndPushesGoToTheNewestOpen) {
  installOwningPromptHandler();
  auto prompt = [](TinyClient& c, const std::string& chat) {
    c.sendText(nlohmann::json({{"session_id", chat}, {"prompt", "hi"}}).dump());
    return nlohmann::json::parse(c.readText())["error"] == "ack";
  };
  auto gone = [](const std::string& chat) { return sessionManager().Get(chat) == nullptr; };
  // Both orders: the newer connection closing first, and the older one.
  for (bool newerClosesFirst : {true, false}) {
    SCOPED_TRACE(newerClosesFirst ? "newer closes first" : "older closes first");
    ASSERT_TRUE(waitUntil([] { return activeConnection() == nullptr; })) << "earlier tests' connections are gone";
    auto older = std::make_unique<TinyClient>(port());
    ASSERT_TRUE(older->upgraded());
    ASSERT_TRUE(prompt(*older, "chat-older"));
    auto newer = std::make_unique<TinyClient>(port());
    ASSERT_TRUE(newer->upgraded());
    ASSERT_TRUE(prompt(*newer, "chat-newer"));
    ASSERT_TRUE(safeWriteToActiveWS(R"({"type":"push","n":1})"));
    EXPECT_EQ(newer->readText(), R"({"type":"push","n":1})");

    auto& closing = newerClosesFirst ? newer : older;
    auto& staying = newerClosesFirst ? older : newer;
    const std::string closedChat = newerClosesFirst ? "chat-newer" : "chat-older";
    const std::string keptChat = newerClosesFirst ? "chat-older" : "chat-newer";
    auto keptSession = sessionManager().Get(keptChat);
    closing.reset();
    ASSERT_TRUE(waitUntil([&] { return gone(closedChat); })) << "its own sessions end with it";
    EXPECT_EQ(sessionManager().Get(keptChat), keptSession);
    EXPECT_FALSE(keptSession->isKilled());
    // Pushes reach the connection still open.
    ASSERT_TRUE(safeWriteToActiveWS(R"({"type":"push","n":2})"));
    EXPECT_EQ(staying->readText(), R"({"type":"push","n":2})");

    // The last one to close takes every session, also those no connection prepared.
    sessionManager().Add("chat-unowned", session::NewClaudeSession("chat-unowned", "/tmp"));
    staying.reset();
    // Sessions leave the manager first and are retired right after, on the clean-up task.
    ASSERT_TRUE(waitUntil([&] { return gone(keptChat) && gone("chat-unowned") && keptSession->isRetired(); }));
    EXPECT_FALSE(safeWriteToActiveWS("{}")) << "no desktop connection is left";
  }
  setPromptHandler(nullptr);
}

TEST_F(WsConnTest, ADesktopThatStopsReadingStallsOnlyItsOwnWrites) {
  setDesktopWriteDeadlineForTesting(std::chrono::seconds(30));
  ASSERT_TRUE(waitUntil([] { return activeConnection() == nullptr; }));
  TinyClient stalled(port());
  ASSERT_TRUE(stalled.upgraded());
  ASSERT_TRUE(waitUntil([] { return activeConnection() != nullptr; }));
  WebSocketPtr stalledConn = activeConnection();
  TinyClient reading(port());
  ASSERT_TRUE(reading.upgraded());
  ASSERT_TRUE(waitUntil([&] { return activeConnection() != stalledConn; }));
  WebSocketPtr readingConn = activeConnection();

  // One frame far larger than the socket buffers: its write cannot finish while the
  // client does not read.
  std::atomic<bool> bigWriteDone{false};
  std::thread big([&] {
    (void)writeDesktopWS(stalledConn, std::string(64 << 20, 'x'));
    bigWriteDone = true;
  });
  ASSERT_TRUE(stalled.readable(10000)) << "the big write is under way";
  ASSERT_TRUE(writeDesktopWS(readingConn, R"({"type":"other"})"));
  EXPECT_EQ(reading.readText(), R"({"type":"other"})");
  EXPECT_FALSE(bigWriteDone) << "the other connection's write did not wait for the stalled one";

  stalled.close();
  big.join();
  setDesktopWriteDeadlineForTesting(kDesktopWriteDeadline);
}

TEST(WsHandlerKind, Labels) {
  EXPECT_EQ(wsHandlerKind("  "), "prompt");
  EXPECT_EQ(wsHandlerKind(" stop "), "stop");
  EXPECT_EQ(wsHandlerKind(std::string(50, 'x')), std::string(40, 'x'));
}

}  // namespace
}  // namespace kavrino::desktop
