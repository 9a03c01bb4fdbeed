#include "base/net/http_server_streams.h"

namespace kavrino::base::net {
namespace http_server_detail {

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

// Whether the head at the start of `held` is longer than an event loop parses: no end of
// head within its first kLoopHeadBytes.
bool headTooLongForLoop(const beast::flat_buffer& held) {
  if (held.size() < kLoopHeadBytes) return false;
  std::string_view start(static_cast<const char*>(held.data().data()), kLoopHeadBytes);
  return start.find("\r\n\r\n") == std::string_view::npos;
}

}  // namespace http_server_detail
}  // namespace kavrino::base::net
