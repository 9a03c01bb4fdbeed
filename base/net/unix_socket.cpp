/*
 * Connects to a Unix socket and moves whole blocks of bytes over it. dialUnix connects in
 * non-blocking mode so that poll can bound the wait, then switches the descriptor to blocking for
 * writeAll and readExact, which loop over partial transfers and retry when a signal interrupts
 * them.
 */
#include "base/net/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrino::base::net {

UnixStream::~UnixStream() { ::close(fd_); }

// Wakes blocked calls but keeps the descriptor open, so its number cannot be reused while another
// task still uses it; the destructor closes it.
void UnixStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Status UnixStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
    // process, instead of returning EPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("write", n < 0 ? errno : EPIPE));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> UnixStream::readExact(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errnoError("read", errno));
    if (r == 0) return fail(Error("unexpected EOF", "io"));
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::shared_ptr<UnixStream>> dialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL needs room too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return fail(what + ": path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoError(what, errno));
  // The stream owns the descriptor from here on, so each early return below closes it.
  auto stream = std::make_shared<UnixStream>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(errnoError(what, errno));
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return fail(Error(what + ": i/o timeout", "timeout"));
    // poll reports a failed connect as ready too; SO_ERROR tells the outcomes apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (ready < 0 || err != 0) return fail(errnoError(what, ready < 0 ? errno : err));
  }
  // Blocking from here on: reads and writes wait until shutdown() ends them.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return stream;
}

}  // namespace kavrino::base::net
