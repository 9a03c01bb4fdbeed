// The HTTP server's reads and writes on a connection's socket: bounded waits for a task,
// only the bytes already there for an event loop, the request parser with capped fields,
// and the body reader a handler reads through. Only the http_server*.cpp files of
// base/net include this.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "base/net/connection_internal.h"
#include "base/net/http.h"

namespace kavrino::base::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace http_server_detail {

using Clock = std::chrono::steady_clock;

// Reads and drops what the peer still sends, until it ends or errs, sends nothing for
// `idle`, or `limit` has passed: the peer of a half-closed connection finishes its request
// and reads the reply instead of meeting a reset.
void lingerDiscard(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds idle);

void setTimeout(int fd, int opt, std::chrono::milliseconds d);

bool isTimeout(const beast::error_code& ec);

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
bool headTooLongForLoop(const beast::flat_buffer& held);

// Bytes a body read may take from the socket at once (the most Beast reads per call).
constexpr size_t kBodyReadSize = 64 * 1024;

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

class BodyReaderImpl : public BodyReader {
 public:
  BodyReaderImpl(Connection& c, BodyParser& p, std::chrono::milliseconds stall)
      : conn_(c), parser_(p), stall_(stall) {}

  Result<size_t> read(char* buf, size_t n) override {
    // The read buffer grows only as needed and Beast reads at most its spare room: sized for
    // the header alone, a large body would come in a few hundred bytes per system call.
    if (conn_.buffer.capacity() < kBodyReadSize) conn_.buffer.reserve(kBodyReadSize);
    if (continuePending_ && !parser_.is_done()) {
      // Not after the final answer has begun: a 1xx then would be read as part of its body,
      // and the client, never told to go on, may still hold the body back.
      if (!finalHeadSent_()) {
        continuePending_ = false;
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
          if (onFieldsTooLarge_) onFieldsTooLarge_();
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
  // Called when a read fails on a trailer (or chunk line) past the field limits.
  void onFieldsTooLarge(std::function<void()> f) { onFieldsTooLarge_ = std::move(f); }

 private:
  Connection& conn_;
  BodyParser& parser_;
  std::chrono::milliseconds stall_;
  std::optional<Clock::time_point> deadline_;
  bool failed_ = false;
  std::function<void()> onFieldsTooLarge_;
  bool continuePending_ = false;
  std::function<bool()> finalHeadSent_;
  std::chrono::milliseconds continueWriteStall_{0};
};

}  // namespace http_server_detail

}  // namespace kavrino::base::net
