#include "base/net/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/net/loopback_fakes_test.h"
#include "base/sync.h"

namespace kavrino::base::net {
namespace websocket_test {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;

constexpr unsigned char kText = 1, kBinary = 2, kContinuation = 0, kClose = 8, kPing = 9, kPong = 10;

std::string clientFrame(unsigned char opcode, bool fin, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  for (unsigned char m : mask) out.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

std::string closePayload(int code, std::string_view reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + std::string(reason);
}

struct ServerFrame {
  unsigned char opcode = 0xFF;  // 0xFF: the connection ended before a whole frame came
  std::string payload;
  int closeCode() const {
    if (payload.size() < 2) return -1;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

// A server that echoes every message it reads and reports how its read ended.
struct EchoServer {
  Channel<Error> readEnded{256};
  LoopbackServer server{[this](ResponseWriter& w, Request& r) {
    auto ws = acceptWebSocket(w, r, {});
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->read();
      if (!m) {
        readEnded.trySend(m.error());
        return;
      }
      (void)(*ws)->writeText(*m, 5s);
    }
  }};
};

// A connection to the loopback port whose reads fail after a while: a server that never
// answers fails the test instead of holding it.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A client that writes frames byte for byte as a test spells them.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = connectLoopback(port);
    send(fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     port));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  }
  ~RawClient() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have ended the connection already
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // What a client does once it has the server's close frame: its side ends too.
  void hangUp() { ::shutdown(fd_, SHUT_WR); }

  // The server's next frame other than a pong.
  ServerFrame next() {
    for (;;) {
      ServerFrame f;
      unsigned char head[2];
      if (!readExact(head, 2)) return f;
      uint64_t len = head[1] & 0x7F;
      if (len >= 126) {
        unsigned char ext[8];
        size_t n = len == 126 ? 2 : 8;
        if (!readExact(ext, n)) return f;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
      }
      f.payload.resize(len);
      if (!readExact(reinterpret_cast<unsigned char*>(f.payload.data()), len)) return f;
      f.opcode = head[0] & 0x0F;
      if (f.opcode != kPong) return f;
    }
  }

 private:
  bool readExact(unsigned char* out, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

// Text messages are checked as their bytes arrive: an invalid one is failed with 1007 at
// the fragment that holds its first wrong byte (the rest is never sent here, so a reader
// that waited for the message's end would hang), one cut short at the message's end; a
// code point split between fragments, with a ping between them, is still valid.
TEST(WebSocketReader, TextMessagesMustBeUTF8WholeOrSplitAcrossFragments) {
  constexpr size_t kValid = std::string::npos;
  struct Case {
    const char* name;
    std::string text;
    size_t badAt;  // offset of the first byte that makes the text invalid; text.size(): cut short at the end
  };
  const std::string longRun((64u << 10) - 1, 'a');  // a frame read in more than one step
  const Case cases[] = {
      {"ascii", "hello", kValid},
      {"empty", "", kValid},
      {"two-byte", "a\xC3\xA9z", kValid},
      {"three-byte", "a\xE2\x82\xACz", kValid},
      {"last before surrogates U+D7FF", "a\xED\x9F\xBFz", kValid},
      {"first after surrogates U+E000", "a\xEE\x80\x80z", kValid},
      {"U+FFFF", "a\xEF\xBF\xBFz", kValid},
      {"four-byte", "a\xF0\x9F\x98\x80z", kValid},
      {"last code point U+10FFFF", "a\xF4\x8F\xBF\xBFz", kValid},
      {"a code point after a long run", longRun + "\xE2\x82\xAC", kValid},
      {"surrogate U+D800", "a\xED\xA0\x80z", 2},
      {"surrogate U+DFFF", "a\xED\xBF\xBFz", 2},
      {"overlong two-byte C0", "a\xC0\xAFz", 1},
      {"overlong two-byte C1", "a\xC1\xBFz", 1},
      {"overlong three-byte", "a\xE0\x80\xAFz", 2},
      {"overlong four-byte", "a\xF0\x80\x80\xAFz", 2},
      {"past U+10FFFF with F4", "a\xF4\x90\x80\x80z", 2},
      {"past U+10FFFF with F5", "a\xF5\x80\x80\x80z", 1},
      {"stray continuation byte", "a\x80z", 1},
      {"FF byte", "a\xFFz", 1},
      {"sequence broken by ASCII", "a\xE2\x82z", 3},
      {"truncated two-byte at the end", "a\xC3", 2},
      {"truncated three-byte at the end", "a\xE2\x82", 3},
      {"truncated four-byte at the end", "a\xF0\x9F\x98", 4},
      {"surrogate after a long run", longRun + "\xED\xA0\x80", longRun.size() + 1},
  };
  EchoServer srv;
  for (const auto& c : cases) {
    // Whole, and (for the short texts) split into two fragments at every byte.
    std::vector<size_t> splits = {0};
    if (c.text.size() <= 16) {
      for (size_t k = 1; k < c.text.size(); ++k) splits.push_back(k);
    }
    for (size_t k : splits) {
      SCOPED_TRACE(testing::Message() << c.name << (k == 0 ? std::string(", whole") : fmt::format(", split at {}", k)));
      std::vector<std::string> fragments;
      if (k == 0) {
        fragments = {c.text};
      } else {
        fragments = {c.text.substr(0, k), c.text.substr(k)};
      }
      // The fragment in which the reader can first tell the text is bad.
      size_t failing = kValid;
      if (c.badAt != kValid) failing = (k == 0 || c.badAt < k) ? 0 : 1;
      if (c.badAt == c.text.size()) failing = fragments.size() - 1;

      RawClient client(srv.server.port());
      for (size_t i = 0; i < fragments.size() && (failing == kValid || i <= failing); ++i) {
        if (i > 0) client.send(clientFrame(kPing, true, "between"));
        client.send(clientFrame(i == 0 ? kText : kContinuation, i + 1 == fragments.size(), fragments[i]));
      }
      ServerFrame got = client.next();
      if (failing == kValid) {
        EXPECT_EQ(got.opcode, kText);
        EXPECT_EQ(got.payload, c.text);
        client.send(clientFrame(kClose, true, closePayload(1000)));
        EXPECT_EQ(client.next().closeCode(), 1000);
        auto ended = srv.readEnded.receiveFor(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind(), "closed");
      } else {
        EXPECT_EQ(got.opcode, kClose);
        EXPECT_EQ(got.closeCode(), 1007);
        client.hangUp();
        auto ended = srv.readEnded.receiveFor(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind(), "protocol");
        EXPECT_EQ(ended->text(), "websocket: text message is not valid UTF-8");
      }
    }
  }
}

// Binary messages carry any bytes, and a text message's check does not leak into the
// next message.
TEST(WebSocketReader, OnlyTextMessagesAreChecked) {
  EchoServer srv;
  RawClient client(srv.server.port());
  const std::string bytes("\xFF\xED\xA0\x80\xC3", 5);
  client.send(clientFrame(kBinary, false, bytes.substr(0, 2)));
  client.send(clientFrame(kContinuation, true, bytes.substr(2)));
  EXPECT_EQ(client.next().payload, bytes);
  client.send(clientFrame(kText, true, "ok \xE2\x82\xAC"));
  EXPECT_EQ(client.next().payload, "ok \xE2\x82\xAC");
  client.send(clientFrame(kBinary, true, bytes));
  EXPECT_EQ(client.next().payload, bytes);
}

// A peer's close is answered with its own code only when that code may be sent at all;
// any other code, a 1-byte payload or a reason that is not UTF-8 fails the connection.
TEST(WebSocketReader, CloseFrames) {
  constexpr int kNoCode = -1;
  struct Case {
    std::string payload;
    int reply;      // the code of the server's close frame
    bool accepted;  // an orderly close rather than a failed connection
  };
  std::vector<Case> cases = {
      {"", kNoCode, true},  // no code: answered without one, never with 1005
      {std::string(1, '\x03'), 1002, false},
      {closePayload(1000, "bye \xE2\x82\xAC"), 1000, true},
      {closePayload(1000, "cut \xE2\x82"), 1007, false},
      {closePayload(1001, "surrogate \xED\xA0\x80"), 1007, false},
      {closePayload(3000, "\xC0\xAF"), 1007, false},
  };
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999}) {
    cases.push_back({closePayload(code), code, true});
  }
  for (int code : {0, 1, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back({closePayload(code), 1002, false});
  }
  EchoServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "close payload " << testing::PrintToString(c.payload));
    RawClient client(srv.server.port());
    client.send(clientFrame(kClose, true, c.payload));
    ServerFrame got = client.next();
    client.hangUp();
    EXPECT_EQ(got.opcode, kClose);
    EXPECT_EQ(got.closeCode(), c.reply);
    if (c.reply == kNoCode) {
      EXPECT_EQ(got.payload, "");
    }
    auto ended = srv.readEnded.receiveFor(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind(), c.accepted ? "closed" : "protocol") << ended->text();
  }
}

// The head of the server's answer to one request sent on a fresh connection.
std::string answerHead(int port, const std::string& request) {
  int fd = connectLoopback(port);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  ::close(fd);
  return head;
}

// The opening handshake's rules: only a GET of HTTP/1.1 or later, asking for websocket in
// Upgrade and Connection, with a key of 16 bytes and version 13, is switched; a version
// other than 13 learns the one spoken here.
TEST(WebSocketHandshake, OnlyAWellFormedRequestIsSwitched) {
  Router router;
  router.handle("/ws", "GET", [](ResponseWriter& w, Request& r) {
    if (auto ws = acceptWebSocket(w, r, {})) (void)(*ws)->closeNetwork();
  });
  LoopbackServer server(router.handler());
  const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
  auto request = [](std::string_view method, std::string_view version, std::string_view fields) {
    return fmt::format("{} /ws HTTP/{}\r\nHost: 127.0.0.1\r\n{}\r\n", method, version, fields);
  };
  auto fields = [](std::string_view key, std::string_view version = "13", std::string_view upgrade = "websocket",
                   std::string_view connection = "Upgrade") {
    return fmt::format("Upgrade: {}\r\nConnection: {}\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: {}\r\n",
                       upgrade, connection, key, version);
  };
  struct Case {
    std::string name, request, status, header;  // header: a field the answer must carry
  } cases[] = {
      {"well formed", request("GET", "1.1", fields(good)), "101", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"tokens in any case, among others", request("GET", "1.1", fields(good, "13", "WebSocket", "keep-alive, UPGRADE")),
       "101", ""},
      {"key of 15 bytes", request("GET", "1.1", fields("AAAAAAAAAAAAAAAAAAAA")), "400", ""},
      {"key of 17 bytes", request("GET", "1.1", fields("AAAAAAAAAAAAAAAAAAAAAAA=")), "400", ""},
      {"key without padding", request("GET", "1.1", fields("dGhlIHNhbXBsZSBub25jZQ")), "400", ""},
      {"key not base64", request("GET", "1.1", fields("not a key at all!!!!!!==")), "400", ""},
      {"no key", request("GET", "1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"),
       "400", ""},
      {"two keys", request("GET", "1.1", fields(good) + "Sec-WebSocket-Key: " + good + "\r\n"), "400", ""},
      {"HTTP/1.0", request("GET", "1.0", fields(good)), "400", ""},
      {"HEAD", request("HEAD", "1.1", fields(good)), "400", ""},
      {"POST", request("POST", "1.1", fields(good) + "Content-Length: 0\r\n"), "405", "Allow: GET, HEAD"},
      {"version 8", request("GET", "1.1", fields(good, "8")), "426", "Sec-WebSocket-Version: 13"},
      {"no version", request("GET", "1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + good + "\r\n"),
       "426", "Upgrade: websocket"},
      {"no upgrade token", request("GET", "1.1", fields(good, "13", "websocket", "keep-alive")), "400", ""},
      {"another protocol", request("GET", "1.1", fields(good, "13", "h2c")), "400", ""},
  };
  for (const auto& tc : cases) {
    std::string head = answerHead(server.port(), tc.request);
    EXPECT_EQ(head.substr(5, 8), "1." + std::string(tc.name == "HTTP/1.0" ? "0" : "1") + " " + tc.status + " ") << tc.name << ":\n" << head;
    if (!tc.header.empty()) {
      EXPECT_NE(head.find("\r\n" + tc.header + "\r\n"), std::string::npos) << tc.name << ":\n" << head;
    }
  }
}

}  // namespace websocket_test
}  // namespace kavrino::base::net
