// The HTTP server's answers: the writer a handler answers through, and the server's own
// answers to requests no handler may see. Only the http_server*.cpp files of base/net
// include this.
#pragma once

#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/net/http_server_streams.h"

namespace kavrino::base::net {
namespace http_server_detail {

// Marks the reply as the connection's last: "close" joins the options a handler named
// (a 426's "Upgrade" stays).
void closeConnection(Headers& h);

// Now as an HTTP date, for the Date field of every answer; formatted at most once a
// second per thread.
std::string_view currentHttpDate();

class ResponseWriterImpl : public ResponseWriter {
 public:
  // With `deferred` set the writer never waits: what the socket does not take at once is
  // kept there, in order, for a task to write.
  ResponseWriterImpl(Connection& c, bool head, bool keepAlive, int minor, std::chrono::milliseconds writeStall,
                     std::string* deferred = nullptr)
      : conn_(c), headOnly_(head), keepAlive_(keepAlive), minor_(minor), writeStall_(writeStall), deferred_(deferred) {}

  Headers& header() override { return refused_ ? ignored_ : headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    if (refused_) return;
    if (status_ == 0) status_ = 200;
    if (streaming_) {
      sendChunk(data);
    } else {
      body_.append(data);
    }
  }
  void flush() override {
    if (refused_) return;
    if (status_ == 0) status_ = 200;
    if (!streaming_) {
      streaming_ = true;
      bool chunked = !headers_.has("Content-Length") && !headOnly_ && bodyAllowed();
      if (chunked) headers_.set("Transfer-Encoding", "chunked");
      chunked_ = chunked;
      if (!chunked && !headOnly_ && bodyAllowed()) announced_ = announcedLength();
      sendHead();
      std::string pending;
      pending.swap(body_);
      if (!pending.empty()) sendChunk(pending);
    }
  }
  bool headerWritten() const override { return status_ != 0; }
  // The reply's head has gone to the client (a streamed reply).
  bool headSent() const { return streaming_; }
  bool failed() const override { return !ok_; }
  Connection* connection() override { return &conn_; }

  // Completes the reply; false when the connection broke or the body did not match the
  // announced length (the client would read the next reply as the rest of this one).
  bool finish() {
    if (status_ == 0) status_ = 200;
    if (!streaming_) {
      if (bodyAllowed()) {
        if (!headers_.has("Content-Length")) headers_.set("Content-Length", std::to_string(body_.size()));
        if (!headers_.has("Content-Type") && !body_.empty()) headers_.set("Content-Type", "text/plain; charset=utf-8");
      }
      if (!headOnly_ && bodyAllowed()) {
        announced_ = announcedLength();
        // Head and body in one write: one system call and one packet for a small reply.
        std::string_view body = fixedPart(body_);
        send({headText(), body});
        if (ok_) sentBody_ += body.size();
      } else {
        send({headText()});
      }
    } else if (chunked_) {
      send({"0\r\n\r\n"});
    }
    if (announced_ && sentBody_ != *announced_) ok_ = false;
    return ok_;
  }

  // Puts the server's own refusal in place of what the handler wrote or will write, as
  // long as none of it has gone out; the connection closes after it.
  void replaceWithRefusal(int status, std::string_view text) {
    if (streaming_ || refused_) return;
    refused_ = true;
    headers_ = Headers();
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    status_ = status;
    body_ = std::string(text) + "\n";
    keepAlive_ = false;
  }

  bool ok() const { return ok_; }
  void setKeepAlive(bool on) { keepAlive_ = on; }
  bool keepAlive() const { return keepAlive_; }

 private:
  bool bodyAllowed() const { return status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200); }

  void sendHead() { send({headText()}); }

  std::string headText() {
    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", minor_ == 0 ? 0 : 1, status_, statusText(status_));
    // A relayed reply keeps the Date its origin gave it.
    if (!headers_.has("Date")) fmt::format_to(std::back_inserter(head), "Date: {}\r\n", currentHttpDate());
    if (!keepAlive_) closeConnection(headers_);
    for (const auto& [k, v] : headers_.entries()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // The announced Content-Length; a value that is no count is passed on as the handler
  // set it and not checked.
  std::optional<uint64_t> announcedLength() const {
    std::string v = headers_.get("Content-Length");
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return n;
  }

  // What of data a reply without chunked encoding may still send: never past the announced
  // length.
  std::string_view fixedPart(std::string_view data) const {
    if (announced_) data = data.substr(0, static_cast<size_t>(std::min<uint64_t>(data.size(), *announced_ - sentBody_)));
    return data;
  }

  // Body bytes of a reply without chunked encoding.
  void sendFixed(std::string_view data) {
    data = fixedPart(data);
    send({data});
    if (ok_) sentBody_ += data.size();
  }

  void sendChunk(std::string_view data) {
    if (data.empty() || headOnly_) return;
    if (!chunked_) {
      sendFixed(data);
      return;
    }
    // Size line, data and end of chunk in one write.
    send({fmt::format("{:x}\r\n", data.size()), data, "\r\n"});
  }

  // Writes the pieces in order, gathered into as few system calls as the socket allows.
  void send(std::initializer_list<std::string_view> pieces) {
    if (!ok_) return;
    std::array<asio::const_buffer, 3> buffers;
    size_t n = 0, total = 0;
    for (std::string_view p : pieces) {
      if (p.empty() || n == buffers.size()) continue;
      buffers[n++] = asio::buffer(p.data(), p.size());
      total += p.size();
    }
    if (total == 0) return;
    if (deferred_) return sendWithoutWaiting(std::span<const asio::const_buffer>(buffers.data(), n));
    beast::error_code ec;
    TimedStream stream(conn_.socket, writeStall_);
    asio::write(stream, std::span<const asio::const_buffer>(buffers.data(), n), ec);
    if (ec) {
      ok_ = false;
      // The client will never see the answer: the work for it can stop.
      if (ctx_) ctx_->cancel();
    }
  }

  void sendWithoutWaiting(std::span<const asio::const_buffer> buffers) {
    size_t written = 0;
    // Once bytes wait, everything after them waits too.
    if (deferred_->empty()) {
      std::array<iovec, 3> iov;
      for (size_t i = 0; i < buffers.size(); ++i) iov[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = buffers.size();
      ssize_t n;
      do n = ::sendmsg(conn_.socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ok_ = false;
        if (ctx_) ctx_->cancel();
        return;
      }
      written = n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (const auto& b : buffers) {
      size_t skip = std::min(written, b.size());
      written -= skip;
      deferred_->append(static_cast<const char*>(b.data()) + skip, b.size() - skip);
    }
  }

 public:
  void setContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

 private:
  Connection& conn_;
  ContextPtr ctx_;
  Headers headers_;
  bool refused_ = false;
  Headers ignored_;  // what a handler sets after the server refused in its place
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool headOnly_;
  bool keepAlive_;
  int minor_;
  std::chrono::milliseconds writeStall_;
  std::string* deferred_;
  std::optional<uint64_t> announced_;
  uint64_t sentBody_ = 0;
  bool ok_ = true;
};

bool replyCloses(const Headers& h);


// Whether the request's Expect field holds "100-continue".
bool expects100Continue(const Headers& h);

// The server's own answer to a request no handler may see, which ends the connection;
// status 0: none.
struct Refusal {
  int status = 0;
  std::string_view text;
};

// An answer that ends the connection. Without `wait` it goes out only as far as the socket
// takes it at once: the loop never waits on a peer, and the connection closes anyway.
void writeRaw(Connection& c, int status, std::string_view body, bool wait = true);

// The answer to a request head that could not be read; none when the peer went away or
// ran out of time.
Refusal unreadableHeadRefusal(const beast::error_code& ec);

}  // namespace http_server_detail
}  // namespace kavrino::base::net
