#include "base/net/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <span>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/log_limiter.h"
#include "base/net/connection_internal.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::base::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;


namespace {

using Clock = std::chrono::steady_clock;

// Asio opens and accepts without close-on-exec; no child may hold our sockets (a child
// that outlives us would keep the port bound).
void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Reads and drops what the peer still sends, until it ends or errs, sends nothing for
// `idle`, or `limit` has passed: the peer of a half-closed connection finishes its request
// and reads the reply instead of meeting a reset.
void lingerDiscard(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds idle) {
  const auto deadline = Clock::now() + limit;
  char sink[16 * 1024];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, idle).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
  }
}

void setTimeout(int fd, int opt, std::chrono::milliseconds d) {
  if (d.count() <= 0) d = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

bool isTimeout(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::timed_out;
}

constexpr int kMaxPieces = 16;  // buffers handed to the kernel in one call

// The non-empty buffers of a sequence, readable or writable, as at most kMaxPieces iovecs;
// returns how many.
template <class Buffers>
int toIovecs(const Buffers& b, iovec (&iov)[kMaxPieces]) {
  int pieces = 0;
  for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && pieces < kMaxPieces; ++it) {
    asio::const_buffer c(*it);
    if (c.size() > 0) iov[pieces++] = iovec{const_cast<void*>(c.data()), c.size()};
  }
  return pieces;
}

// The throwing read_some and write_some of Beast's stream concepts, over Stream's own
// calls that report through an error code.
template <class Stream>
class ThrowingCalls {
 public:
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = static_cast<Stream*>(this)->read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = static_cast<Stream*>(this)->write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// The connection's socket with bounded waits. asio's blocking calls retry EAGAIN with an
// unbounded poll, so SO_RCVTIMEO/SO_SNDTIMEO alone never end a stalled read or write.
// Each wait lasts at most `stall`, and never past `deadline` when one is set. A read or
// write is tried first without waiting, so the common case, bytes already there or room
// to write, costs one system call; only a socket that is not ready is polled. All buffers
// of a sequence go to the kernel in one call.
class TimedStream : public ThrowingCalls<TimedStream> {
 public:
  TimedStream(tcp::socket& s, std::chrono::milliseconds stall, std::optional<Clock::time_point> deadline = {})
      : s_(s), stall_(stall), deadline_(deadline) {}

  using ThrowingCalls::read_some;
  using ThrowingCalls::write_some;

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxPieces];
    const int pieces = toIovecs(b, iov);
    if (pieces == 0) return 0;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(pieces);
      ssize_t n = ::recvmsg(s_.native_handle(), &msg, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (!retry(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxPieces];
    const int pieces = toIovecs(b, iov);
    if (pieces == 0) return 0;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(pieces);
      ssize_t n = ::sendmsg(s_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (!retry(POLLOUT, ec)) return 0;
    }
  }

 private:
  // After a failed call: true when it is worth another try (interrupted, or the socket
  // became ready within the wait); else ec says why not.
  bool retry(short events, beast::error_code& ec) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = beast::error_code(errno, boost::system::system_category());
      return false;
    }
    return ready(events, ec);
  }

  bool ready(short events, beast::error_code& ec) {
    auto until = Clock::now() + stall_;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    pollfd p{s_.native_handle(), events, 0};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& s_;
  std::chrono::milliseconds stall_;
  std::optional<Clock::time_point> deadline_;
};

// The most of a request head an event loop reads and parses; a longer head goes on on a
// task, so that parsing it holds up none of the other connections on the loop.
constexpr size_t kLoopHeadBytes = 16 * 1024;

// The event loop's view of a socket: only bytes already there, and one read per turn, so
// that a peer that keeps sending cannot hold the loop. The read never takes the bytes held
// in `held` past kLoopHeadBytes. Out of bytes or of room: would_block.
class ReadyBytes : public ThrowingCalls<ReadyBytes> {
 public:
  ReadyBytes(int fd, const beast::flat_buffer& held) : fd_(fd), held_(held) {}

  using ThrowingCalls::read_some;

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    if (readDone_ || held_.size() >= kLoopHeadBytes) {
      ec = asio::error::would_block;
      return 0;
    }
    iovec iov[kMaxPieces];
    int pieces = toIovecs(b, iov);
    size_t room = kLoopHeadBytes - held_.size();
    for (int i = 0; i < pieces; ++i) {
      if (iov[i].iov_len >= room) {
        iov[i].iov_len = room;
        pieces = i + 1;
        break;
      }
      room -= iov[i].iov_len;
    }
    if (pieces == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(pieces);
    ssize_t n;
    do n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      readDone_ = true;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = beast::error_code(errno, boost::system::system_category());
    }
    return 0;
  }

 private:
  int fd_;
  const beast::flat_buffer& held_;
  bool readDone_ = false;
};

// Whether the head at the start of `held` is longer than an event loop parses: no end of
// head within its first kLoopHeadBytes.
bool headTooLongForLoop(const beast::flat_buffer& held) {
  if (held.size() < kLoopHeadBytes) return false;
  std::string_view start(static_cast<const char*>(held.data().data()), kLoopHeadBytes);
  return start.find("\r\n\r\n") == std::string_view::npos;
}

// Bytes a body read may take from the socket at once (the most Beast reads per call).
constexpr size_t kBodyReadSize = 64 * 1024;

}  // namespace

// Types the server's state holds: named, not anonymous, so that the state may hold them.
namespace http_server_detail {

// Beast's field store keeps 16-bit offsets and throws std::length_error past them, from
// inside a read. Every field, of the header and of a chunked body's trailer, is measured
// here before it is stored and refused past the cap as a header over the limit. The
// fields of a header, and those of a trailer, are counted too: a head of a few hundred
// thousand tiny fields fits the byte limit, yet storing and looking through them all
// takes a fraction of a second of the task that reads it.
template <class Body>
class CappedRequestParser : public bhttp::parser<true, Body> {
  using Base = bhttp::parser<true, Body>;

 public:
  CappedRequestParser() = default;
  // Takes over a parser that has read the header, to read the body.
  template <class OtherBody>
  explicit CappedRequestParser(CappedRequestParser<OtherBody>&& other)
      : Base(static_cast<bhttp::parser<true, OtherBody>&&>(other)),
        maxFieldBytes(other.maxFieldBytes),
        maxFields(other.maxFields),
        fields_(other.fields_),
        countingTrailer_(other.countingTrailer_) {}

  size_t maxFieldBytes = 60 * 1024;
  size_t maxFields = 256;

 private:
  template <class>
  friend class CappedRequestParser;

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (this->is_header_done() && !countingTrailer_) {
      countingTrailer_ = true;
      fields_ = 0;
    }
    if (name.size() + value.size() > maxFieldBytes || ++fields_ > maxFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    this->get().insert(f, name, value);
  }

  size_t fields_ = 0;  // of the header, then of the trailer
  bool countingTrailer_ = false;
};

using HeaderParser = CappedRequestParser<bhttp::empty_body>;
using BodyParser = CappedRequestParser<bhttp::buffer_body>;

}  // namespace http_server_detail

namespace {

using http_server_detail::BodyParser;
using http_server_detail::HeaderParser;

class BodyReaderImpl : public BodyReader {
 public:
  BodyReaderImpl(Connection& c, BodyParser& p, std::chrono::milliseconds stall)
      : conn_(c), parser_(p), stall_(stall) {}

  Result<size_t> read(char* buf, size_t n) override {
    // The read buffer grows only as needed and Beast reads at most its spare room: sized for
    // the header alone, a large body would come in a few hundred bytes per system call.
    if (conn_.buffer.capacity() < kBodyReadSize) conn_.buffer.reserve(kBodyReadSize);
    if (continuePending_ && !parser_.is_done()) {
      continuePending_ = false;
      // Not after the final answer has begun: a 1xx then would be read as part of its body.
      if (!finalHeadSent_()) {
        beast::error_code ec;
        TimedStream stream(conn_.socket, continueWriteStall_);
        asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) {
          failed_ = true;
          return fail(Error("http: body read: send 100 Continue: " + ec.message(), "io"));
        }
      }
    }
    while (!parser_.is_done()) {
      if (failed_) return fail(Error("http: body read failed"));
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      beast::error_code ec;
      TimedStream stream(conn_.socket, stall_, deadline_);
      try {
        bhttp::read(stream, conn_.buffer, parser_, ec);
      } catch (const std::exception& e) {
        // Whatever the parser or its store throws ends this body, never the process.
        failed_ = true;
        return fail(Error(std::string("http: body read: ") + e.what(), "io"));
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_.get().body().size;
      if (ec) {
        failed_ = true;
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
          return fail(Error("http: body read: trailer or chunk line too large", "io").withCode(431));
        }
        return fail(Error(isTimeout(ec) ? "http: body read timed out" : "http: body read: " + ec.message(), "io"));
      }
      if (got > 0) return got;
    }
    return size_t{0};
  }

  bool failed() const { return failed_; }
  // Later reads end at the deadline however steadily bytes arrive.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // The client sends the body only once told to go on: the first read tells it, with a
  // 100 (Continue), unless the final answer's head is already out (finalHeadSent).
  void expectContinue(std::function<bool()> finalHeadSent, std::chrono::milliseconds writeStall) {
    continuePending_ = true;
    finalHeadSent_ = std::move(finalHeadSent);
    continueWriteStall_ = writeStall;
  }
  // The client still waits for a 100 (Continue) that was never sent.
  bool continuePending() const { return continuePending_; }

 private:
  Connection& conn_;
  BodyParser& parser_;
  std::chrono::milliseconds stall_;
  std::optional<Clock::time_point> deadline_;
  bool failed_ = false;
  bool continuePending_ = false;
  std::function<bool()> finalHeadSent_;
  std::chrono::milliseconds continueWriteStall_{0};
};

class ResponseWriterImpl : public ResponseWriter {
 public:
  // With `deferred` set the writer never waits: what the socket does not take at once is
  // kept there, in order, for a task to write.
  ResponseWriterImpl(Connection& c, bool head, bool keepAlive, int minor, std::chrono::milliseconds writeStall,
                     std::string* deferred = nullptr)
      : conn_(c), headOnly_(head), keepAlive_(keepAlive), minor_(minor), writeStall_(writeStall), deferred_(deferred) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (streaming_) {
      sendChunk(data);
    } else {
      body_.append(data);
    }
  }
  void flush() override {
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

  bool ok() const { return ok_; }
  void setKeepAlive(bool on) { keepAlive_ = on; }
  bool keepAlive() const { return keepAlive_; }

 private:
  bool bodyAllowed() const { return status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200); }

  void sendHead() { send({headText()}); }

  std::string headText() {
    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", minor_ == 0 ? 0 : 1, status_, statusText(status_));
    if (!keepAlive_) headers_.set("Connection", "close");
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

bool replyCloses(const Headers& h) {
  for (const auto& line : h.values("Connection")) {
    for (auto piece : split(line, ',')) {
      if (equalFoldAscii(trimSpace(piece), "close")) return true;
    }
  }
  return false;
}

// Whether the request's Expect field holds "100-continue".
bool expects100Continue(const Headers& h) {
  for (const auto& line : h.values("Expect")) {
    for (auto piece : split(line, ',')) {
      if (equalFoldAscii(trimSpace(piece), "100-continue")) return true;
    }
  }
  return false;
}

// The server's own answer to a request no handler may see, which ends the connection;
// status 0: none.
struct Refusal {
  int status = 0;
  std::string_view text;
};

// An answer that ends the connection. Without `wait` it goes out only as far as the socket
// takes it at once: the loop never waits on a peer, and the connection closes anyway.
void writeRaw(Connection& c, int status, std::string_view body, bool wait = true) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
      statusText(status), body);
  if (!wait) {
    ssize_t n;
    do n = ::send(c.socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return;
  }
  beast::error_code ec;
  asio::write(c.socket, asio::buffer(out), ec);
}

// The answer to a request head that could not be read; none when the peer went away or
// ran out of time.
Refusal unreadableHeadRefusal(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return {431, "431 Request Header Fields Too Large"};
  }
  if (ec.category() == beast::error_code(bhttp::error::header_limit).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return {400, "400 Bad Request"};
  }
  return {};
}

// Watches the sockets of connections for a hang-up of the client and cancels the context
// of the request being handled when one comes. Only EPOLLRDHUP and errors are asked for:
// bytes of a pipelined next request are no hang-up. A connection is registered once for
// its life, not per request, and reports once (a hang-up is final); a hang-up seen between
// requests cancels the next request at once. One task for the whole process.
class HangupWatcher {
 public:
  static HangupWatcher& get() {
    static HangupWatcher* w = new HangupWatcher();  // never destroyed: its task runs for good
    return *w;
  }

  // 0 when the socket cannot be watched; its requests then end only with their handlers.
  uint64_t watch(int fd) {
    if (epfd_ < 0) return 0;
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_[id] = {fd, nullptr, false};
    return id;
  }

  // The request now being handled on a watched connection; nullptr when none is.
  void setRequest(uint64_t id, ContextPtr ctx) {
    if (id == 0) return;
    bool cancelNow = false;
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(id);
      if (it == watched_.end()) return;
      cancelNow = it->second.hungUp && ctx;
      if (!cancelNow) it->second.ctx = std::move(ctx);
    }
    if (cancelNow) ctx->cancel();
  }

  // Once this returns no cancellation for the connection is still to come from here.
  void unwatch(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  struct Watch {
    int fd;
    ContextPtr ctx;  // the request being handled, if any
    bool hungUp;
  };

  HangupWatcher() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Without its task no socket is watched: requests then end only with their handlers.
    if (epfd_ >= 0 && !startProcessLoopOrLog("", "the hang-up watcher", [this] { loop(); })) {
      ::close(epfd_);
      epfd_ = -1;
    }
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<ContextPtr> hungUp;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          // One-shot: the socket stays registered but reports nothing more.
          it->second.hungUp = true;
          if (it->second.ctx) hungUp.push_back(std::move(it->second.ctx));
          it->second.ctx = nullptr;
        }
      }
      // Outside the lock: cancellation runs the request's callbacks.
      for (auto& ctx : hungUp) ctx->cancel();
    }
  }

  int epfd_;
  std::mutex mu_;
  std::map<uint64_t, Watch> watched_;  // guarded by mu_
  uint64_t nextId_ = 1;                // guarded by mu_
};

// Splits an origin-form or absolute-form target into decoded path and raw query.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view t = target;
  if (startsWith(t, "http://") || startsWith(t, "https://")) {
    size_t scheme = t.find("://");
    size_t slash = t.find_first_of("/?", scheme + 3);
    // The host named in an absolute target is the request's host, whatever the Host
    // header says; checks on the host must see this one.
    r.host = std::string(t.substr(scheme + 3, slash == std::string_view::npos ? std::string_view::npos : slash - scheme - 3));
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (!t.empty() && t[0] == '?') r.rawQuery = std::string(t.substr(1)), t = "/";
  }
  if (t.empty() || (t[0] != '/' && t != "*")) return false;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  auto path = unescapePath(rawPath);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// Why a request's Transfer-Encoding is refused before any handler sees it, or no refusal
// when the body is framed the way the parser reads it. Only chunked is understood, once
// and last. With another coding last, or none, or in an HTTP/1.0 request, nobody can tell
// where the body ends: what follows it would be read as further requests, each with an
// answer of its own, and a client or proxy counting answers falls out of step. A coding
// applied before the chunked one is not understood here.
Refusal transferEncodingRefusal(const HeaderParser& hp, const Request& req) {
  const auto fields = req.headers.values("Transfer-Encoding");
  if (fields.empty()) return {};
  if (hp.get().version() < 11) return {400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request"};
  std::vector<std::string_view> codings;
  for (const auto& line : fields) {
    for (auto piece : split(line, ',')) {
      if (auto coding = trimSpace(piece); !coding.empty()) codings.push_back(coding);
    }
  }
  constexpr std::string_view notLast = "400 Bad Request: chunked must be the last transfer coding, and only once";
  // The parser must frame the body as chunked too, or the two would disagree on where the
  // next request starts.
  if (codings.empty() || !equalFoldAscii(codings.back(), "chunked") || !hp.chunked()) return {400, notLast};
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalFoldAscii(codings[i], "chunked")) return {400, notLast};
  }
  if (codings.size() > 1) return {501, "501 Not Implemented: unsupported transfer coding"};
  return {};
}

}  // namespace

namespace http_server_detail {

// A connection and what is kept for it while it passes between the tasks that serve it:
// a worker reads its first request, an event loop holds it between requests and answers
// the requests it may, and a worker serves each other request.
struct Session {
  explicit Session(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
  // The watch ends before the descriptor closes.
  ~Session() { HangupWatcher::get().unwatch(watchId); }

  std::unique_ptr<Connection> conn;
  bool prepared = false;
  std::string remote, local;
  uint64_t watchId = 0;
  // The head of the next request: being read on the loop, read there and handed over with
  // its request, or begun there and handed over for a task to finish (a long one).
  std::optional<HeaderParser> head;
  std::optional<Request> request;
  // Reply bytes the loop could not write without waiting; a worker writes them, then the
  // connection goes back to the loop or, with closeAfterUnsent, ends.
  std::string unsent;
  bool closeAfterUnsent = false;
  // On the loop: when the next request's head must be complete, and the session's place in
  // the loop's list, which is in that order.
  Clock::time_point headDeadline;
  std::list<std::unique_ptr<Session>>::iterator place;
};

// One event loop: an epoll set of parked sessions and an eventfd that wakes it for
// sessions to adopt or for the server's close.
struct EventLoop {
  EventLoop() : poll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventLoop() {
    if (poll >= 0) ::close(poll);
    if (wake >= 0) ::close(wake);
  }
  int poll;
  int wake;
  bool running = false;                          // guarded by the server's mu
  std::vector<std::unique_ptr<Session>> toPark;  // guarded by the server's mu
  std::list<std::unique_ptr<Session>> parked;    // the loop's own, in head-deadline order
};

}  // namespace http_server_detail

using http_server_detail::EventLoop;
using http_server_detail::Session;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ServerOptions options;
  std::string host;
  int boundPort = 0;
  std::atomic<bool> closed{false};
  // Parent of every request's context; close() ends it.
  ContextPtr requests = Context::withCancel(Context::background());

  struct LiveConnection {
    uint64_t opened = 0;    // accept order
    bool priority = false;  // serving a priority request: never closed for room
    bool earned = false;    // has presented a priority request: closed for room last
    bool upgraded = false;  // a WebSocket now: counted against maxWebSockets
    bool evicted = false;   // closed for room; its task is ending
    bool handling = false;  // a handler runs for it
    // Ends the WebSocket, which has taken the connection's descriptor over.
    std::function<void()> endUpgraded;
  };
  std::mutex mu;
  std::condition_variable idle;
  std::map<Connection*, LiveConnection> live;  // guarded by mu
  uint64_t accepted = 0;                       // guarded by mu
  size_t tasks = 0;                            // guarded by mu
  // Tasks that have ended their connection wait a while for the next one: under a flood of
  // short connections, starting a thread per connection is most of the work.
  std::deque<std::unique_ptr<Session>> pending;  // guarded by mu
  size_t idleWorkers = 0;                        // guarded by mu
  size_t workers = 0;                            // guarded by mu, the loops counted in
  std::condition_variable work;

  // The event loops: tasks that hold connections between requests (after a request that
  // options.answerInPlace allows), answer there the requests it allows, and hand any other
  // to a worker, which keeps the connection until it serves such a request again. One per
  // core the process may run on, up to a few, so that in-place answers are not bound to
  // one core. Without any (none could start) a worker keeps its connection for good.
  std::vector<std::unique_ptr<EventLoop>> loops;  // set before serving
  size_t nextLoop = 0;                            // guarded by mu
  std::atomic<bool> loopsStarted{false};

  // Serves the session, then the sessions handed over while idle, until none comes.
  void worker(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler);
  // Under mu: a task for the session, an idle worker or a new one; a session no task can be
  // started for is closed.
  void dispatch(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler,
                const std::shared_ptr<Impl>& keep);

  // Once per connection: socket options, addresses, the hang-up watch.
  void prepare(Session& s);
  // Serves requests on the calling task; true when the connection is between requests and
  // goes to a loop (only with mayPark, after a request a loop could have answered), false
  // when it has ended.
  bool runConnection(Session& s, const Handler& handler, bool mayPark);
  // The request of the complete head in s.head; the answer for a malformed one.
  Refusal readRequest(Session& s, Request& req);
  // Whether the request of s.head may be answered on a loop.
  bool answerableInPlace(const Session& s, const Request& req) const;
  // On a task: answers a request that no handler may see (status 0: no answer) and ends
  // the connection.
  void refuse(Session& s, const Refusal& refusal);
  // Handles the request of s.head and completes its reply; true when the connection may
  // serve another. On the loop the reply goes out without waiting: what is left is in
  // s.unsent.
  bool serveRequest(Session& s, Request& req, const Handler& handler, bool onLoop);

  void startLoops(const std::shared_ptr<Impl>& keep, const std::shared_ptr<Handler>& handler);
  void runLoop(EventLoop& loop, const std::shared_ptr<Impl>& keep, const std::shared_ptr<Handler>& handler);
  void wakeLoops();
  // Under mu, from a worker: the connection waits on a loop for its next request; false
  // when no loop takes it (closing, or none running).
  bool park(std::unique_ptr<Session>& s);
  // On a loop: serves what the peer of a parked session has sent.
  enum class Turn { Wait, HandOff, End };
  Turn advance(EventLoop& loop, Session& s, const Handler& handler);
  // On a loop: the session leaves it, for a worker or for good.
  std::unique_ptr<Session> unpark(EventLoop& loop, Session& s);
  void settle(EventLoop& loop, Session& s, Turn turn, const std::shared_ptr<Impl>& keep,
              const std::shared_ptr<Handler>& handler);

  // Under mu: room for one more connection of the kind (plain or upgraded), made by
  // closing one that serves no priority request, never-earned ones first; false when
  // every such connection is priority.
  bool makeRoom(bool upgraded, bool mayEvict = true);
  // Takes a WebSocket slot for c before its upgrade is answered; false at the cap.
  bool claimUpgrade(Connection& c, bool priority);
  void setPriority(Connection& c, bool on);
  // Marks the connection as running a handler; false when the server is closing.
  bool setHandling(Connection& c, bool on);
  // Under mu: the connection's task has ended.
  void forget(Connection* c);
};

bool isBodilessHealthCheck(const Request& r) {
  if (r.path != "/health" || (r.method != "GET" && r.method != "HEAD")) return false;
  if (r.headers.has("Transfer-Encoding")) return false;
  for (const auto& v : r.headers.values("Content-Length")) {
    if (trimSpaceCopy(v) != "0") return false;
  }
  return true;
}

namespace {

std::mutex starterMu;
std::function<void(std::move_only_function<void()>)> taskStarter;  // guarded by starterMu

void startTask(std::move_only_function<void()> task) {
  std::function<void(std::move_only_function<void()>)> start;
  {
    std::lock_guard lock(starterMu);
    start = taskStarter;
  }
  if (start) return start(std::move(task));
  if (auto s = startDetached("connection task", std::move(task)); !s) throw std::runtime_error(s.error().text());
}

std::mutex acceptFaultMu;
std::function<int()> acceptFault;  // guarded by acceptFaultMu

// The errno an accept is to fail with in a test, 0 for the real accept.
int injectedAcceptError() {
  std::lock_guard lock(acceptFaultMu);
  return acceptFault ? acceptFault() : 0;
}

enum class AcceptFailure { Fatal, Retry, RetryAfterPause };

// What a failed accept means for the listener. Running out of descriptors, buffers or
// memory passes: the connection waits in the queue while a short pause lets others close.
// A connection that ended or was refused (a firewall: EPERM) before it was taken, a
// signal, and the network errors of the new socket that Linux reports through accept are
// that one connection's trouble. Anything else (the socket closed or shut down) is the
// listener's end.
AcceptFailure classifyAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::RetryAfterPause;
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::Retry;
    default:
      return AcceptFailure::Fatal;
  }
}

// Once per kind: a flood of refused connections must not flood the log.
void logAcceptErrorOnce(const std::string& address, int err) {
  logRequestCaused(fmt::format("http accept errno {}", err), [&] {
    return fmt::format("http: accept on {} failed: {}; still accepting", address, std::strerror(err));
  });
}

}  // namespace

void setTaskStarterForTesting(std::function<void(std::move_only_function<void()>)> start) {
  std::lock_guard lock(starterMu);
  taskStarter = std::move(start);
}

void setAcceptErrorForTesting(std::function<int()> next) {
  std::lock_guard lock(acceptFaultMu);
  acceptFault = std::move(next);
}

bool HttpServer::Impl::makeRoom(bool upgraded, bool mayEvict) {
  size_t cap = upgraded ? options.maxWebSockets : options.maxConnections;
  size_t used = 0;
  std::pair<Connection* const, LiveConnection>* victim = nullptr;
  for (auto& entry : live) {
    const LiveConnection& l = entry.second;
    if (l.evicted || l.upgraded != upgraded) continue;
    ++used;
    if (l.priority) continue;
    // A connection that never showed a priority request goes before one that did; among
    // equals the longest-open goes.
    if (victim == nullptr || (!l.earned && victim->second.earned) ||
        (l.earned == victim->second.earned && l.opened < victim->second.opened)) {
      victim = &entry;
    }
  }
  if (used < cap) return true;
  if (victim == nullptr || !mayEvict) return false;
  victim->second.evicted = true;
  // Wakes the connection's task from any wait; it then ends like a closed connection.
  if (victim->second.endUpgraded) {
    victim->second.endUpgraded();
  } else {
    ::shutdown(victim->first->socket.native_handle(), SHUT_RDWR);
  }
  return true;
}

bool HttpServer::Impl::claimUpgrade(Connection& c, bool priority) {
  std::lock_guard lock(mu);
  auto it = live.find(&c);
  if (it == live.end() || closed.load()) return false;
  // Only a priority upgrade may close another WebSocket for its slot.
  if (!makeRoom(true, priority)) return false;
  it->second.upgraded = true;
  return true;
}

void HttpServer::Impl::forget(Connection* c) {
  auto it = live.find(c);
  if (it != live.end()) live.erase(it);
  --tasks;
  idle.notify_all();
}

void HttpServer::Impl::worker(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler) {
  for (;;) {
    bool between = false;
    try {
      between = runConnection(*s, *handler, loopsStarted.load());
    } catch (const std::exception& e) {
      KLOG("http: connection ended by an unexpected error: {}", e.what());
    } catch (...) {
      KLOG("http: connection ended by an unexpected error");
    }
    std::unique_lock lock(mu);
    if (!between || !park(s)) {
      forget(s->conn.get());
      s.reset();
    }
    ++idleWorkers;
    work.wait_for(lock, std::chrono::seconds(5), [&] { return !pending.empty() || closed.load(); });
    --idleWorkers;
    if (pending.empty() || closed.load()) {
      for (; !pending.empty(); pending.pop_front()) forget(pending.front()->conn.get());
      --workers;
      idle.notify_all();
      return;
    }
    s = std::move(pending.front());
    pending.pop_front();
  }
}

void HttpServer::Impl::dispatch(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler,
                                const std::shared_ptr<Impl>& keep) {
  if (idleWorkers > pending.size()) {
    pending.push_back(std::move(s));
    work.notify_one();
    return;
  }
  Connection* raw = s->conn.get();
  try {
    // The task keeps the server's state alive: after shutdown() a request may outlive
    // the HttpServer object.
    startTask([keep, handler, s = std::move(s)]() mutable { keep->worker(std::move(s), handler); });
    ++workers;
  } catch (const std::exception& e) {
    // At the process's thread limit: this connection goes unserved (the failed start
    // has closed it), the others go on.
    KLOG("http: cannot serve a connection: {}", e.what());
    forget(raw);
  }
}

void HttpServer::Impl::setPriority(Connection& c, bool on) {
  std::lock_guard lock(mu);
  auto it = live.find(&c);
  if (it == live.end()) return;
  it->second.priority = on;
  if (on) it->second.earned = true;
}

bool HttpServer::Impl::setHandling(Connection& c, bool on) {
  std::lock_guard lock(mu);
  if (on && closed.load()) return false;
  auto it = live.find(&c);
  if (it != live.end()) it->second.handling = on;
  return true;
}

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

void HttpServer::Impl::prepare(Session& s) {
  if (s.prepared) return;
  s.prepared = true;
  Connection& c = *s.conn;
  int fd = c.socket.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setTimeout(fd, SO_SNDTIMEO, options.writeStallTimeout);
  beast::error_code ec;
  if (auto ep = c.socket.remote_endpoint(ec); !ec) s.remote = endpointText(ep);
  if (auto ep = c.socket.local_endpoint(ec); !ec) s.local = endpointText(ep);
  // The header limit also bounds what one connection may hold unparsed: a chunk-size line
  // with an endless extension, or endless trailers, fail at the cap.
  c.buffer.max_size(options.maxHeaderBytes + 64 * 1024);
  s.watchId = HangupWatcher::get().watch(fd);
}

namespace {

HeaderParser& newHead(Session& s, const ServerOptions& options) {
  HeaderParser& hp = s.head.emplace();
  hp.maxFieldBytes = options.maxFieldBytes;
  hp.maxFields = options.maxFields;
  hp.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
  hp.body_limit(boost::none);
  return hp;
}

}  // namespace

bool HttpServer::Impl::runConnection(Session& s, const Handler& handler, bool mayPark) {
  prepare(s);
  Connection& c = *s.conn;
  if (!s.unsent.empty()) {
    // The rest of a reply the loop could not write without waiting; its request counts as
    // handled until it is out.
    beast::error_code ec;
    TimedStream stream(c.socket, options.writeStallTimeout);
    asio::write(stream, asio::buffer(s.unsent), ec);
    s.unsent.clear();
    setHandling(c, false);
    return !ec && !s.closeAfterUnsent && mayPark;
  }
  for (;;) {
    if (closed.load()) return false;
    Request req;
    if (s.request) {
      // Read on the loop.
      req = std::move(*s.request);
      s.request.reset();
    } else {
      // A head a loop began and left to a task keeps the time it had there.
      const bool begun = s.head && !s.head->is_header_done();
      HeaderParser& hp = begun ? *s.head : newHead(s, options);
      beast::error_code ec;
      auto deadline = begun ? s.headDeadline : Clock::now() + options.headerTimeout;
      while (!hp.is_header_done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          ec = asio::error::timed_out;
          break;
        }
        TimedStream stream(c.socket, left, deadline);
        try {
          bhttp::read_some(stream, c.buffer, hp, ec);
        } catch (const std::exception& e) {
          // Nothing a client sends may end more than its own connection.
          KLOG("http: dropped a request from {} that could not be read: {}", s.remote, e.what());
          refuse(s, {400, "400 Bad Request"});
          return false;
        }
        if (ec) break;
      }
      if (ec) {
        refuse(s, unreadableHeadRefusal(ec));
        return false;
      }
      if (Refusal refusal = readRequest(s, req); refusal.status != 0) {
        refuse(s, refusal);
        return false;
      }
    }
    if (Refusal refusal = transferEncodingRefusal(*s.head, req); refusal.status != 0) {
      refuse(s, refusal);
      return false;
    }
    const bool inPlaceKind = answerableInPlace(s, req);
    if (!serveRequest(s, req, handler, false)) return false;
    // After a request the loop could have answered, the connection waits on a loop; after
    // any other it keeps its task, as its next request most likely needs one too.
    if (mayPark && inPlaceKind) return true;
  }
}

bool HttpServer::Impl::answerableInPlace(const Session& s, const Request& req) const {
  // Only a request with nothing more to read from the peer, and no protocol change: any
  // other handler may wait. A Transfer-Encoding is checked, and refused, on a task.
  return s.head->is_done() && !req.headers.has("Upgrade") && !req.headers.has("Transfer-Encoding") &&
         options.answerInPlace && options.answerInPlace(req);
}

void HttpServer::Impl::refuse(Session& s, const Refusal& refusal) {
  if (refusal.status == 0) return;
  Connection& c = *s.conn;
  const int fd = c.socket.native_handle();
  writeRaw(c, refusal.status, refusal.text);
  // What the client still sends is read and dropped before the close: closed with bytes
  // unread, the connection is reset, and the client may lose the answer.
  ::shutdown(fd, SHUT_WR);
  if (!closed.load()) lingerDiscard(fd, options.lingerTimeout, options.lingerIdle);
}

Refusal HttpServer::Impl::readRequest(Session& s, Request& req) {
  auto& head = s.head->get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.remoteAddr = s.remote;
  req.localAddr = s.local;
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.host = req.headers.get("Host");
  if (!parseTarget(req.target, req) || req.method.empty()) return {400, "400 Bad Request"};
  if (head.version() >= 11 && !req.headers.has("Host")) {
    return {400, "400 Bad Request: missing required Host header"};
  }
  if (req.headers.values("Host").size() > 1) return {400, "400 Bad Request: too many Host headers"};
  return {};
}

bool HttpServer::Impl::serveRequest(Session& s, Request& req, const Handler& handler, bool onLoop) {
  Connection& c = *s.conn;
  const int fd = c.socket.native_handle();
  const int minor = s.head->get().version() % 10;
  const bool keepAlive = s.head->keep_alive();
  // HTTP/1.0 has no 100 (Continue): its expectation is ignored.
  const bool expectsContinue = s.head->get().version() >= 11 && !s.head->is_done() && expects100Continue(req.headers);

  // A request read while the server shuts down is not started.
  if (!setHandling(c, true)) return false;
  struct HandlingEnd {
    Impl* impl;
    Connection& c;
    std::string& unsent;
    // A reply left for a task to finish keeps its request handled.
    ~HandlingEnd() {
      if (unsent.empty()) impl->setHandling(c, false);
    }
  } handlingEnd{this, c, s.unsent};
  BodyParser bp(std::move(*s.head));
  s.head.reset();
  BodyReaderImpl body(c, bp, options.bodyStallTimeout);
  req.body = &body;
  auto ctx = Context::withCancel(requests);
  req.ctx = ctx;
  bool priority = options.priorityRequest ? options.priorityRequest(req) : isBodilessHealthCheck(req);
  if (priority) setPriority(c, true);
  c.claimUpgrade = [this, &c, priority] { return claimUpgrade(c, priority); };
  c.upgraded = [this, &c](std::function<void()> end) {
    std::lock_guard lock(mu);
    if (auto it = live.find(&c); it != live.end()) it->second.endUpgraded = std::move(end);
  };

  ResponseWriterImpl w(c, req.method == "HEAD", keepAlive, minor, options.writeStallTimeout,
                       onLoop ? &s.unsent : nullptr);
  w.setContext(ctx);
  if (expectsContinue) body.expectContinue([&w] { return w.headSent(); }, options.writeStallTimeout);
  // A handler on the loop never waits, so a hang-up has nothing of it to stop.
  const uint64_t watchId = onLoop ? 0 : s.watchId;
  HangupWatcher::get().setRequest(watchId, ctx);
  struct RequestEnd {
    uint64_t id;
    ~RequestEnd() { HangupWatcher::get().setRequest(id, nullptr); }
  } requestEnd{watchId};
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    KLOG("http: panic serving {}: {}", s.remote, e.what());
    ctx->cancel();
    if (!w.headerWritten() && !c.hijacked.load()) writeRaw(c, 500, "500 Internal Server Error", !onLoop);
    return false;
  } catch (...) {
    KLOG("http: panic serving {}", s.remote);
    ctx->cancel();
    return false;
  }
  ctx->cancel();
  if (c.hijacked.load()) return false;
  // A reply that closes the connection needs no drain: an over-limit upload learns of
  // its refusal at once instead of after the drain time.
  bool closing = replyCloses(w.header());
  // A client still waiting for its 100 (Continue) sends no body to drain: the answer goes
  // out at once, and the connection closes after it.
  if (body.continuePending() && !bp.is_done()) closing = true;
  if (closing) w.setKeepAlive(false);
  // Discard a small unread body so the connection can be reused; a large or slow one
  // closes it.
  if (!bp.is_done() && !body.failed() && !closing) {
    body.setDeadline(Clock::now() + options.drainTimeout);
    char sink[16 * 1024];
    size_t drained = 0;
    while (!bp.is_done() && drained < 256 * 1024) {
      auto n = body.read(sink, sizeof sink);
      if (!n || *n == 0) break;
      drained += *n;
    }
    if (!bp.is_done()) w.setKeepAlive(false);
  }
  if (body.failed()) w.setKeepAlive(false);
  bool reusable = w.finish() && w.keepAlive();
  if (priority) setPriority(c, false);
  if (!reusable) {
    // The reply goes out ahead of the close, even with body bytes left unread.
    if (!bp.is_done()) {
      ::shutdown(fd, SHUT_WR);
      // No longer handling: a shutdown from here on ends the wait at once (it closes
      // every connection without a handler), and one already begun skips it.
      setHandling(c, false);
      if (!closed.load()) lingerDiscard(fd, options.lingerTimeout, options.lingerIdle);
    }
    return false;
  }
  return true;
}

// ---- the event loop ----------------------------------------------------------------

namespace {

// Loops for the cores this process may run on, at most four: pinned to one core, one loop.
size_t loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<size_t>(std::clamp(cores, 1, 4));
}

}  // namespace

void HttpServer::Impl::startLoops(const std::shared_ptr<Impl>& keep, const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mu);
  if (closed.load()) return;
  for (auto& owned : loops) {
    EventLoop* loop = owned.get();
    if (loop->running) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up; every other entry is a Session
    if (loop->poll < 0 || loop->wake < 0 || ::epoll_ctl(loop->poll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) {
      KLOG("http: an event loop is missing: {}", std::strerror(errno));
      continue;
    }
    if (auto started = startDetached("http event loop", [keep, handler, loop] { keep->runLoop(*loop, keep, handler); });
        !started) {
      KLOG("http: an event loop is missing: {}", started.error().text());
      continue;
    }
    loop->running = true;
    loopsStarted = true;
    ++workers;
  }
}

void HttpServer::Impl::wakeLoops() {
  uint64_t one = 1;
  for (auto& loop : loops) {
    if (loop->wake >= 0) [[maybe_unused]] auto n = ::write(loop->wake, &one, sizeof one);
  }
}

bool HttpServer::Impl::park(std::unique_ptr<Session>& s) {
  if (closed.load()) return false;
  for (size_t tries = 0; tries < loops.size(); ++tries) {
    EventLoop& loop = *loops[nextLoop++ % loops.size()];
    if (!loop.running) continue;
    loop.toPark.push_back(std::move(s));
    // The loop takes its whole queue at once: one wake-up for all that came meanwhile.
    if (loop.toPark.size() == 1) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(loop.wake, &one, sizeof one);
    }
    return true;
  }
  return false;
}

std::unique_ptr<Session> HttpServer::Impl::unpark(EventLoop& loop, Session& s) {
  ::epoll_ctl(loop.poll, EPOLL_CTL_DEL, s.conn->socket.native_handle(), nullptr);
  std::unique_ptr<Session> owned = std::move(*s.place);
  loop.parked.erase(s.place);
  return owned;
}

HttpServer::Impl::Turn HttpServer::Impl::advance(EventLoop& loop, Session& s, const Handler& handler) {
  Connection& c = *s.conn;
  // One read per turn: what it brings is served, then the other connections have their turn.
  ReadyBytes ready(c.socket.native_handle(), c.buffer);
  for (;;) {
    HeaderParser& hp = s.head ? *s.head : newHead(s, options);
    beast::error_code ec;
    try {
      while (!hp.is_header_done() && !ec) {
        // A long head is read on by a task, with the head's time left as it is.
        if (headTooLongForLoop(c.buffer)) return Turn::HandOff;
        bhttp::read_some(ready, c.buffer, hp, ec);
      }
    } catch (const std::exception& e) {
      KLOG("http: dropped a request from {} that could not be read: {}", s.remote, e.what());
      writeRaw(c, 400, "400 Bad Request", false);
      return Turn::End;
    }
    if (ec == asio::error::would_block) return headTooLongForLoop(c.buffer) ? Turn::HandOff : Turn::Wait;
    if (ec) {
      Refusal refusal = unreadableHeadRefusal(ec);
      if (refusal.status != 0) writeRaw(c, refusal.status, refusal.text, false);
      return Turn::End;
    }
    Request req;
    if (Refusal refusal = readRequest(s, req); refusal.status != 0) {
      writeRaw(c, refusal.status, refusal.text, false);
      return Turn::End;
    }
    if (!answerableInPlace(s, req)) {
      s.request = std::move(req);
      return Turn::HandOff;
    }
    bool reusable = serveRequest(s, req, handler, true);
    if (!s.unsent.empty()) {
      s.closeAfterUnsent = !reusable;
      return Turn::HandOff;
    }
    if (!reusable) return Turn::End;
    // Between requests again: the next head has its own time.
    s.headDeadline = Clock::now() + options.headerTimeout;
    loop.parked.splice(loop.parked.end(), loop.parked, s.place);
  }
}

void HttpServer::Impl::settle(EventLoop& loop, Session& s, Turn turn, const std::shared_ptr<Impl>& keep,
                              const std::shared_ptr<Handler>& handler) {
  if (turn == Turn::Wait) return;
  std::unique_ptr<Session> owned = unpark(loop, s);
  std::lock_guard lock(mu);
  if (turn == Turn::HandOff && !closed.load()) return dispatch(std::move(owned), handler, keep);
  forget(owned->conn.get());
}

void HttpServer::Impl::runLoop(EventLoop& loop, const std::shared_ptr<Impl>& keep,
                               const std::shared_ptr<Handler>& handler) {
  auto turnOf = [&](Session& s) {
    try {
      return advance(loop, s, *handler);
    } catch (const std::exception& e) {
      KLOG("http: connection ended by an unexpected error: {}", e.what());
    } catch (...) {
      KLOG("http: connection ended by an unexpected error");
    }
    return Turn::End;
  };
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    if (!loop.parked.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(loop.parked.front()->headDeadline - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
    }
    int n = ::epoll_wait(loop.poll, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      KLOG("http: event loop ended: {}", std::strerror(errno));
      break;
    }
    // Each connection appears at most once in a batch, and only a connection still parked
    // is handled from it: one that left the loop has left its epoll set too.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        [[maybe_unused]] auto r = ::read(loop.wake, &count, sizeof count);
        std::vector<std::unique_ptr<Session>> arrived;
        {
          std::lock_guard lock(mu);
          arrived.swap(loop.toPark);
        }
        for (auto& owned : arrived) {
          Session& s = *owned;
          s.headDeadline = Clock::now() + options.headerTimeout;
          s.place = loop.parked.insert(loop.parked.end(), std::move(owned));
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &s;
          if (::epoll_ctl(loop.poll, EPOLL_CTL_ADD, s.conn->socket.native_handle(), &ev) != 0) {
            settle(loop, s, Turn::End, keep, handler);
            continue;
          }
          // Bytes already read (a pipelined request) raise no event of their own.
          if (s.conn->buffer.size() > 0) settle(loop, s, turnOf(s), keep, handler);
        }
        continue;
      }
      Session& s = *static_cast<Session*>(events[i].data.ptr);
      settle(loop, s, turnOf(s), keep, handler);
    }
    // Heads that did not come in time: the connection is dropped without an answer.
    const auto now = Clock::now();
    while (!loop.parked.empty() && loop.parked.front()->headDeadline <= now) {
      settle(loop, *loop.parked.front(), Turn::End, keep, handler);
    }
    if (closed.load()) break;
  }
  std::lock_guard lock(mu);
  loop.running = false;
  for (auto& s : loop.toPark) forget(s->conn.get());
  loop.toPark.clear();
  for (auto& s : loop.parked) forget(s->conn.get());
  loop.parked.clear();
  --workers;
  idle.notify_all();
}

std::string serveInputForTesting(std::string_view input, const Handler& handler, ServerOptions options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  auto impl = std::make_shared<HttpServer::Impl>();
  impl->options = std::move(options);
  tcp::socket sock(impl->io);
  beast::error_code ec;
  sock.assign(tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  auto session = std::make_unique<Session>(std::make_unique<Connection>(std::move(sock)));
  {
    std::lock_guard lock(impl->mu);
    impl->live[session->conn.get()] = HttpServer::Impl::LiveConnection{1};
    impl->tasks = 1;
  }
  std::string answered;
  int client = fds[1];
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  // The client writes and reads at once: a server blocked writing answers to a client that
  // is still writing would never read the rest.
  auto clientTask = startThread("fuzz client", [&answered, client, input] {
    // Done, the client sends no more: a server still reading what is left sees the end.
    struct EndOfInput {
      int fd;
      ~EndOfInput() { ::shutdown(fd, SHUT_WR); }
    } endOfInput{client};
    std::string_view rest = input;
    if (rest.empty()) ::shutdown(client, SHUT_WR);
    for (;;) {
      pollfd p{client, static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      if (p.revents & POLLOUT) {
        ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) rest = {};
        if (rest.empty()) ::shutdown(client, SHUT_WR);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0 && answered.size() < (1u << 20)) answered.append(buf, static_cast<size_t>(n));
      }
    }
  });
  if (!clientTask) {
    ::close(client);
    return {};
  }
  std::exception_ptr escaped;
  try {
    impl->runConnection(*session, handler, false);
  } catch (...) {
    escaped = std::current_exception();
  }
  session.reset();  // the client sees the end of the stream
  clientTask->join();
  ::close(client);
  // Whatever left the reader is the finding: it would have ended the connection's task.
  if (escaped) std::rethrow_exception(escaped);
  return answered;
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, const std::string& port,
                                                       ServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->host = host;
  // Loops only serve requests answered in place: a server that answers none keeps a task
  // per connection and starts no loop threads.
  impl->loops.resize(options.answerInPlace ? loopCount() : 0);
  for (auto& loop : impl->loops) loop = std::make_unique<EventLoop>();
  std::string display = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto failWith = [&](std::string_view op, const beast::error_code& ec) {
    Error e(fmt::format("listen tcp {}: {}: {}", display, op, ec.message()));
    if (ec.category() == boost::system::system_category()) e.withErrno(ec.value());
    return fail(std::move(e));
  };
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return failWith("address", ec);
  int portNum = 0;
  try {
    portNum = std::stoi(port);
  } catch (...) {
    return fail(Error(fmt::format("listen tcp {}: unknown port", display)));
  }
  if (portNum < 0 || portNum > 65535) return fail(Error(fmt::format("listen tcp {}: invalid port", display)));
  tcp::endpoint ep(addr, static_cast<unsigned short>(portNum));
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return failWith("socket", ec);
  setCloseOnExec(impl->acceptor.native_handle());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (addr.is_v6()) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return failWith("bind", ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failWith("listen", ec);
  impl->boundPort = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const { return impl_->boundPort; }

std::string HttpServer::address() const {
  if (impl_->host.find(':') != std::string::npos) return "[" + impl_->host + "]:" + std::to_string(impl_->boundPort);
  return impl_->host + ":" + std::to_string(impl_->boundPort);
}

Status HttpServer::serve(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  Impl* impl = impl_.get();
  impl->startLoops(impl_, shared);
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(impl->io);
    if (int injected = injectedAcceptError(); injected != 0) {
      ec.assign(injected, boost::system::system_category());
    } else {
      impl->acceptor.accept(sock, ec);
    }
    if (impl->closed.load()) return {};
    if (ec) {
      const bool fromSystem = ec.category() == boost::system::system_category();
      const auto failure = fromSystem ? classifyAcceptError(ec.value()) : AcceptFailure::Fatal;
      if (failure == AcceptFailure::Fatal) return fail(Error("accept tcp " + address() + ": " + ec.message()));
      logAcceptErrorOnce(address(), ec.value());
      if (failure == AcceptFailure::RetryAfterPause) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    setCloseOnExec(sock.native_handle());
    auto conn = std::make_unique<Connection>(std::move(sock));
    Connection* raw = conn.get();
    // The task is started under the lock so that a connection is never destroyed while
    // close() may still see it in live.
    std::lock_guard lock(impl->mu);
    if (!impl->makeRoom(false)) continue;  // every connection serves a priority request
    impl->live[raw] = Impl::LiveConnection{++impl->accepted};
    ++impl->tasks;
    impl->dispatch(std::make_unique<Session>(std::move(conn)), shared, impl_);
  }
}

void HttpServer::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  // shutdown() wakes a thread blocked in accept(); close() alone does not on Linux.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->requests->cancel();
  impl_->wakeLoops();
  std::unique_lock lock(impl_->mu);
  for (auto& [c, state] : impl_->live) {
    if (state.endUpgraded) {
      state.endUpgraded();
    } else {
      ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    }
  }
  impl_->work.notify_all();
  impl_->idle.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->tasks == 0 && impl_->workers == 0; });
  lock.unlock();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpServer::killListenerForTesting() { ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR); }

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  if (!impl_ || impl_->closed.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->wakeLoops();
  std::unique_lock lock(impl_->mu);
  for (auto& [c, state] : impl_->live) {
    if (!state.handling) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  }
  impl_->work.notify_all();
  impl_->idle.wait_for(lock, deadline, [&] { return impl_->tasks == 0 && impl_->workers == 0; });
  lock.unlock();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace kavrino::base::net
