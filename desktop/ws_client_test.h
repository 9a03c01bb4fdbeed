// Test stand-ins for the desktop application: a minimal WebSocket client (handshake,
// masked text frames out, unmasked frames in) and a fixture that serves handleWebSocket
// on a kernel-chosen loopback port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/net/http_server.h"
#include "desktop/ws_conn.h"

namespace kavrino::desktop::testing_support {

// Connects and shakes hands in the constructor, so a test checks upgraded() before it exchanges
// frames. Calls block the calling thread, and nothing here is locked.
class TinyClient {
 public:
  explicit TinyClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a failed connect upgraded_ stays false, and the destructor closes the socket.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string hs = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Protocol: kavrino.v1\r\nOrigin: https://app.kavrino.com\r\n\r\n";
    ::send(fd_, hs.data(), hs.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    // Reads one byte at a time to stop exactly after the blank line; a larger read could swallow
    // the start of the server's first frame. The 5 seconds apply to each byte, not to the whole
    // response.
    while (head.find("\r\n\r\n") == std::string::npos && waitReadable(5000) && ::recv(fd_, &c, 1, 0) == 1) {
      head.push_back(c);
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~TinyClient() { close(); }
  TinyClient(const TinyClient&) = delete;
  TinyClient& operator=(const TinyClient&) = delete;

  bool upgraded() const { return upgraded_; }
  // Bytes from the server are waiting (within timeoutMs).
  bool readable(int timeoutMs) { return waitReadable(timeoutMs); }
  // The server closed the connection (seen by the last read).
  bool peerClosed() const { return peerClosed_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so that the destructor after an explicit close does not close
    // the descriptor number again.
    fd_ = -1;
  }

  void sendText(const std::string& text) {
    std::string f;
    // The final-fragment bit plus the text opcode: each message goes out as a single frame.
    f.push_back(static_cast<char>(0x81));
    // The length takes the shortest of three forms, with the mask bit set in its first byte. 5
    // bytes give 0x85; 300 bytes give 0xFE, 0x01, 0x2C; 70000 bytes give 0xFF and eight bytes,
    // highest first, ending in 0x01, 0x11, 0x70.
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else if (text.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((uint64_t{text.size()} >> shift) & 0xFF));
    }
    // WebSocket requires clients to mask their frames. A fixed mask keeps the bytes the same from
    // run to run.
    const unsigned char mask[4] = {1, 2, 3, 4};
    f.append(reinterpret_cast<const char*>(mask), 4);
    const size_t head = f.size();
    f.resize(head + text.size());
    // The mask repeats every four bytes, so the fifth byte is combined with 1 again.
    for (size_t i = 0; i < text.size(); ++i) f[head + i] = static_cast<char>(text[i] ^ mask[i % 4]);
    for (size_t sent = 0; sent < f.size();) {
      // send may accept only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // The next text frame, or empty on time-out or close.
  std::string readText(int timeoutMs = 5000) {
    unsigned char h[2];
    if (!readN(reinterpret_cast<char*>(h), 2, timeoutMs)) return "";
    size_t len = h[1] & 0x7F;
    // 126 announces a two-byte length, high byte first: 0x01, 0x2C is 300.
    if (len == 126) {
      unsigned char e[2];
      if (!readN(reinterpret_cast<char*>(e), 2, timeoutMs)) return "";
      len = (size_t{e[0]} << 8) | e[1];
    }
    std::string payload(len, '\0');
    if (len > 0 && !readN(payload.data(), len, timeoutMs)) return "";
    // Checked only after the payload has been read, so the close frame's own bytes are taken off
    // the stream too.
    if ((h[0] & 0x0F) == 0x8) {  // a close frame
      peerClosed_ = true;
      return "";
    }
    return payload;
  }

 private:
  bool waitReadable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A hang-up also counts as readable, and the recv that follows reports it. After close() the
    // descriptor is -1, which poll ignores, so the wait just times out.
    return ::poll(&p, 1, timeoutMs) > 0;
  }
  bool readN(char* out, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
      // The limit applies to each wait, so a frame arriving in pieces can take longer in total.
      if (!waitReadable(timeoutMs)) return false;
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      // Zero is an orderly close and a negative value an error; both are recorded as the peer
      // being gone.
      if (r <= 0) {
        peerClosed_ = true;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool upgraded_ = false;
  bool peerClosed_ = false;
};

// Serves handleWebSocket on 127.0.0.1 for the test's lifetime.
class DesktopServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // server_ must be set before the thread starts, because the thread reads it at once.
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this] { (void)server_->serve(handleWebSocket); });
  }
  void TearDown() override {
    // Closing comes before the join, which waits for serve to return. The test clock is reset
    // last, when the serving thread is finished, so it does not carry over into the next test.
    server_->close();
    thread_.join();
    base::setClockForTesting(nullptr);
  }
  int port() const { return server_->port(); }

  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

}  // namespace kavrino::desktop::testing_support
