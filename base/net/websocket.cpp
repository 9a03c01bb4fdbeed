#include "base/net/websocket.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "base/hash.h"
#include "base/net/connection_internal.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavrino::base::net {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Payload is read in steps of this size, so memory follows the bytes received.
constexpr size_t kReadChunk = 64u << 10;

enum Opcode : unsigned char { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// True when a comma-separated header (over all its lines) holds the token, any case.
bool headerHasToken(const Request& r, std::string_view name, std::string_view token) {
  for (const auto& line : r.headers.values(name)) {
    for (auto piece : split(line, ',')) {
      if (equalFoldAscii(trimSpace(piece), token)) return true;
    }
  }
  return false;
}

void timeoutOpt(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  if (d.count() > 0) {
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  }
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Codes a close frame may carry: those RFC 6455 defines for use on the wire (1004 is
// reserved; 1005, 1006 and 1015 only stand for an absent code or a failure), the IANA
// registered 1012-1014, and 3000-4999 for libraries and applications.
bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

class ServerWebSocket : public WebSocketConn {
 public:
  ServerWebSocket(Connection& conn, std::string subprotocol, std::string remote, size_t maxMessage, bool textOnly,
                  bool binaryAsText)
      : fd_(takeDescriptor(conn.socket)), subprotocol_(std::move(subprotocol)),
        remote_(std::move(remote)), maxMessage_(maxMessage), textOnly_(textOnly), binaryAsText_(binaryAsText) {
    // Bytes that arrived behind the upgrade request belong to the first frames.
    auto data = conn.buffer.data();
    pending_.assign(static_cast<const char*>(data.data()), data.size());
    conn.buffer.consume(conn.buffer.size());
    // A desktop connection may stay silent for as long as it likes.
    timeoutOpt(fd_, SO_RCVTIMEO, std::chrono::milliseconds(0));
  }

  ~ServerWebSocket() override {
    (void)closeNetwork();
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::string> read() override {
    // Nothing may escape the read path: an exception here would leave the connection
    // open with its reader gone, so it ends the connection like any other failure.
    try {
      return readMessage();
    } catch (const std::bad_alloc&) {
      return protocolError(1011, "websocket: out of memory reading a message");
    } catch (const std::exception& e) {
      return protocolError(1011, std::string("websocket: read failed: ") + e.what());
    } catch (...) {
      return protocolError(1011, "websocket: read failed");
    }
  }

  Result<std::string> readWithin(std::chrono::milliseconds limit) override {
    readUntil_ = std::chrono::steady_clock::now() + limit;
    auto got = read();
    readUntil_.reset();
    timeoutOpt(fd_, SO_RCVTIMEO, std::chrono::milliseconds(0));
    if (!got && got.error().kind() == "timeout") (void)closeNetwork();
    return got;
  }

  Status writeText(std::string_view data, std::chrono::milliseconds deadline) override {
    return writeFrame(kText, data, deadline);
  }

  Status closeNetwork() override {
    if (closed_.exchange(true)) return fail(Error("websocket: connection already closed", "closed"));
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  const std::string& subprotocol() const override { return subprotocol_; }
  const std::string& remoteAddr() const override { return remote_; }

 private:
  Result<std::string> readMessage() {
    std::string message;
    bool inMessage = false;
    bool text = false;  // the message's first frame was a text frame
    UTF8Validator utf8;
    for (;;) {
      unsigned char head[2];
      if (auto s = readExact(reinterpret_cast<char*>(head), 2); !s) return fail(s.error());
      bool fin = (head[0] & 0x80) != 0;
      unsigned char opcode = head[0] & 0x0F;
      bool masked = (head[1] & 0x80) != 0;
      uint64_t len = head[1] & 0x7F;
      if ((head[0] & 0x70) != 0) return protocolError(1002, "websocket: reserved bits set");
      if (!masked) return protocolError(1002, "websocket: client frame is not masked");
      if (len == 126) {
        unsigned char ext[2];
        if (auto s = readExact(reinterpret_cast<char*>(ext), 2); !s) return fail(s.error());
        len = (uint64_t{ext[0]} << 8) | ext[1];
      } else if (len == 127) {
        unsigned char ext[8];
        if (auto s = readExact(reinterpret_cast<char*>(ext), 8); !s) return fail(s.error());
        if ((ext[0] & 0x80) != 0) return protocolError(1002, "websocket: frame length has its top bit set");
        len = 0;
        for (unsigned char b : ext) len = (len << 8) | b;
      }
      bool control = (opcode & 0x8) != 0;
      switch (opcode) {
        case kText:
        case kBinary:
          if (inMessage) return protocolError(1002, "websocket: data frame inside a fragmented message");
          if (opcode == kBinary && textOnly_) return protocolError(1003, "websocket: binary messages are not accepted");
          break;
        case kContinuation:
          if (!inMessage) return protocolError(1002, "websocket: continuation without a message");
          break;
        case kClose:
        case kPing:
        case kPong:
          if (len > 125 || !fin) return protocolError(1002, "websocket: invalid control frame");
          break;
        default:
          return protocolError(1002, "websocket: unknown opcode");
      }
      // Written so that a huge declared length cannot wrap around the sum.
      if (!control && (message.size() > maxMessage_ || len > maxMessage_ - message.size())) {
        return protocolError(1009, "websocket: read limit exceeded");
      }
      unsigned char mask[4];
      if (auto s = readExact(reinterpret_cast<char*>(mask), 4); !s) return fail(s.error());
      if (control) {
        char payload[125];
        if (auto s = readPayload(payload, static_cast<size_t>(len), mask, 0); !s) return fail(s.error());
        std::string_view body(payload, static_cast<size_t>(len));
        if (opcode == kPing) {
          (void)writeFrame(kPong, body, std::chrono::seconds(10));
          continue;
        }
        if (opcode == kPong) continue;
        // A status code is two bytes or none, and only one that an endpoint may send is
        // answered: echoing any other would put it on the wire from our side.
        if (body.size() == 1) return protocolError(1002, "websocket: close frame with a 1-byte payload");
        int code = 1005;  // no code given
        if (body.size() >= 2) {
          code = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
          if (!sendableCloseCode(code)) return protocolError(1002, fmt::format("websocket: invalid close code {}", code));
          if (!isValidUTF8(body.substr(2))) return protocolError(1007, "websocket: close reason is not valid UTF-8");
        }
        // Echo the peer's status code, then end the connection.
        std::string reply(body.substr(0, body.size() >= 2 ? 2 : 0));
        (void)writeFrame(kClose, reply, std::chrono::seconds(1));
        (void)closeNetwork();
        return fail(Error(fmt::format("websocket: close {}", code), "closed"));
      }
      if (opcode != kContinuation) {
        message.clear();
        text = opcode == kText || binaryAsText_;
        utf8 = UTF8Validator();
      }
      inMessage = true;
      // The buffer grows with the bytes that really arrive, never ahead of them: a header
      // that announces a huge frame commits no memory by itself.
      size_t left = static_cast<size_t>(len);
      size_t offset = 0;
      // The last frame's end is the message's: growth stops there. Before it, plain
      // doubling, so a message in many small fragments is not copied once per fragment.
      const size_t frameEnd = fin ? message.size() + left : SIZE_MAX;
      while (left > 0) {
        size_t chunk = std::min(left, kReadChunk);
        size_t at = message.size();
        if (at + chunk > message.capacity()) {
          // Doubling, but never past the message's end: its text costs its size and no
          // spare room.
          message.reserve(std::min(std::max(message.capacity() * 2, at + chunk), frameEnd));
        }
        message.resize(at + chunk);
        if (auto s = readPayload(message.data() + at, chunk, mask, offset); !s) return fail(s.error());
        offset += chunk;
        left -= chunk;
      }
      // Checked fragment by fragment, so a text that turns invalid is refused at the
      // fragment that breaks it, before any later one is read.
      if (text && !utf8.feed(std::string_view(message).substr(message.size() - offset))) return invalidText();
      if (fin) {
        if (text && !utf8.complete()) return invalidText();
        return message;
      }
    }
  }

  Result<std::string> invalidText() { return protocolError(1007, "websocket: text message is not valid UTF-8"); }

  // Reads n payload bytes and unmasks them; offset is their position in the frame.
  Status readPayload(char* out, size_t n, const unsigned char mask[4], size_t offset) {
    if (n == 0) return {};
    if (auto s = readExact(out, n); !s) return s;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(out[i] ^ mask[(offset + i) % 4]);
    return {};
  }

  Status readExact(char* out, size_t n) {
    size_t got = std::min(n, pending_.size());
    if (got > 0) {
      std::memcpy(out, pending_.data(), got);
      pending_.erase(0, got);
    }
    while (got < n) {
      if (readUntil_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*readUntil_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(Error("websocket: read deadline exceeded", "timeout"));
        timeoutOpt(fd_, SO_RCVTIMEO, left);
      }
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && readUntil_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return fail(Error("websocket: read deadline exceeded", "timeout"));
      }
      if (r == 0) return fail(Error("websocket: unexpected EOF", "closed"));
      if (r < 0) return fail(errnoError("websocket: read", errno));
      got += static_cast<size_t>(r);
    }
    return {};
  }

  Status writeFrame(unsigned char opcode, std::string_view payload, std::chrono::milliseconds deadline) {
    std::string head;
    head.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      head.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      head.push_back(126);
      head.push_back(static_cast<char>(payload.size() >> 8));
      head.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      head.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
    std::lock_guard lock(writeMu_);
    if (closed_.load()) return fail(Error("websocket: write on a closed connection", "closed"));
    auto until = std::chrono::steady_clock::now() + deadline;
    for (std::string_view part : {std::string_view(head), payload}) {
      while (!part.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(Error("websocket: write deadline exceeded", "timeout"));
        timeoutOpt(fd_, SO_SNDTIMEO, left);
        ssize_t n = ::send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return fail(Error("websocket: write deadline exceeded", "timeout"));
        }
        if (n < 0) return fail(errnoError("websocket: write", errno));
        part.remove_prefix(static_cast<size_t>(n));
      }
    }
    return {};
  }

  Result<std::string> protocolError(int code, std::string text) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    if (writeFrame(kClose, payload, std::chrono::seconds(1))) lingerAfterClose();
    (void)closeNetwork();
    return fail(Error(std::move(text), "protocol"));
  }

  // Closing while the peer's bytes are still queued unread makes the kernel answer with a
  // reset, and a peer that gets the reset first loses the close frame and its reason (a
  // refused giant frame is followed by its payload). So our side ends first and what still
  // arrives is read and dropped, for a bounded time and amount.
  void lingerAfterClose() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t dropped = 0;
    char sink[64 << 10];
    while (dropped < (64u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  // The descriptor is taken out of the server's socket object: a writer holding this
  // connection can never reach a descriptor closed and reused after the HTTP connection
  // ended, and the last holder (a steering worker, a turn) may drop it after the server
  // and its I/O context are gone.
  static int takeDescriptor(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    int fd = s.release(ec);
    if (!ec) return fd;
    fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 3);
    s.close(ec);
    return fd;
  }

  int fd_;
  std::string subprotocol_;
  std::string remote_;
  size_t maxMessage_;
  const bool textOnly_;
  const bool binaryAsText_;
  std::string pending_;  // read task only
  std::optional<std::chrono::steady_clock::time_point> readUntil_;  // read task only
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<WebSocketConn>> acceptWebSocket(ResponseWriter& w, Request& r,
                                                       const WebSocketAcceptOptions& options) {
  auto refuse = [&](int status, std::string why) -> Result<std::shared_ptr<WebSocketConn>> {
    writeText(w, status, statusText(status));
    return fail(Error("websocket: " + why));
  };
  if (!headerHasToken(r, "Connection", "upgrade")) {
    return refuse(400, "the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(r, "Upgrade", "websocket")) {
    return refuse(400, "the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    w.header().set("Allow", "GET, HEAD");
    return refuse(405, "the client is not using the websocket protocol: request method is not GET");
  }
  // A HEAD reaches a GET route as a GET without a body to its reply, and there is no
  // switching protocols without one.
  if (r.head) return refuse(400, "not a websocket handshake: a HEAD request cannot be upgraded");
  // A 101 is an interim answer, which an HTTP/1.0 client cannot read.
  if (r.version < 11) return refuse(400, "not a websocket handshake: HTTP/1.1 or later is required");
  std::vector<std::string> keys = r.headers.values("Sec-WebSocket-Key");
  std::string key = keys.size() == 1 ? trimSpaceCopy(keys.front()) : std::string();
  // The client's nonce is 16 random bytes in base64; anything else is no handshake of
  // this protocol's version.
  if (auto nonce = base64Decode(key); !nonce || nonce->size() != 16) {
    return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' is not one base64 value of 16 bytes");
  }
  if (!headerHasToken(r, "Sec-WebSocket-Version", "13")) {
    // 426 names the protocol to upgrade to, and the version this server speaks.
    w.header().set("Sec-WebSocket-Version", "13");
    w.header().set("Upgrade", "websocket");
    w.header().set("Connection", "Upgrade");
    return refuse(426, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (options.checkOrigin && !options.checkOrigin(r)) {
    return refuse(403, "request origin not allowed by the origin check");
  }
  Connection* conn = w.connection();
  if (conn == nullptr) return refuse(500, "the connection cannot be taken over");

  std::string chosen;
  std::vector<std::string> offered;
  for (const auto& line : r.headers.values("Sec-WebSocket-Protocol")) {
    for (auto piece : split(line, ',')) {
      auto p = trimSpace(piece);
      if (!p.empty()) offered.emplace_back(p);
    }
  }
  for (const auto& mine : options.subprotocols) {
    if (std::find(offered.begin(), offered.end(), mine) != offered.end()) {
      chosen = mine;
      break;
    }
  }

  // Each WebSocket holds a task for as long as it lives: the listener caps how many.
  if (conn->claimUpgrade && !conn->claimUpgrade()) {
    return refuse(503, "too many WebSocket connections on this listener");
  }
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  reply += "Sec-WebSocket-Accept: " + base64Encode(sha1(key + std::string(kAcceptGUID))) + "\r\n";
  if (!chosen.empty()) reply += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
  reply += "\r\n";
  conn->hijacked.store(true);
  int fd = conn->socket.native_handle();
  std::string_view rest = reply;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("websocket: write handshake", errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  auto ws = std::make_shared<ServerWebSocket>(*conn, std::move(chosen), r.remoteAddr, options.readMessageMax,
                                             options.textOnly, options.binaryAsText);
  if (conn->upgraded) {
    std::weak_ptr<ServerWebSocket> weak = ws;
    conn->upgraded([weak] {
      if (auto live = weak.lock()) (void)live->closeNetwork();
    });
  }
  return std::shared_ptr<WebSocketConn>(std::move(ws));
}

}  // namespace kavrino::base::net
