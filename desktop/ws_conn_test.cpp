#include "desktop/ws_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/net/http_server.h"
#include "claude/session.h"
#include "desktop/session_manager.h"

namespace kavrino::desktop {
namespace {

// A minimal desktop client: handshake, masked text frames out, unmasked frames in.
class TinyClient {
 public:
  explicit TinyClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string hs = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Protocol: kavrino.v1\r\nOrigin: https://app.kavrino.com\r\n\r\n";
    ::send(fd_, hs.data(), hs.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~TinyClient() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }

  void sendText(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xFF));
    }
    const unsigned char mask[4] = {1, 2, 3, 4};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }

  // The next text frame, or empty on time-out.
  std::string readText() {
    unsigned char h[2];
    if (!readN(reinterpret_cast<char*>(h), 2)) return "";
    size_t len = h[1] & 0x7F;
    if (len == 126) {
      unsigned char e[2];
      if (!readN(reinterpret_cast<char*>(e), 2)) return "";
      len = (size_t{e[0]} << 8) | e[1];
    }
    std::string payload(len, '\0');
    if (len > 0 && !readN(payload.data(), len)) return "";
    return payload;
  }

 private:
  bool readN(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool upgraded_ = false;
};

class WsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this] { (void)server_->serve(handleWebSocket); });
  }
  void TearDown() override {
    server_->close();
    thread_.join();
    base::setClockForTesting(nullptr);
  }
  int port() const { return server_->port(); }

  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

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
