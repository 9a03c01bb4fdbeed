#include "base/net/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/log_limiter.h"
#include "base/net/http_server_impl.h"

namespace kavrino::base::net {

namespace {

// Asio opens and accepts without close-on-exec; no child may hold our sockets (a child
// that outlives us would keep the port bound).
void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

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

void setAcceptErrorForTesting(std::function<int()> next) {
  std::lock_guard lock(acceptFaultMu);
  acceptFault = std::move(next);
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
