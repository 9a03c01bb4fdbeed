// Test-only peers on loopback: an HTTP server on a port from the kernel running a handler
// on its own thread, and a small HTTP CONNECT proxy that tunnels every request to one
// loopback port whatever host it names, so tests can dial made-up host names through it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_server.h"
#include "base/sync.h"

namespace kavrino::base::net::testing_support {

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler h) {
    auto s = HttpServer::listen("127.0.0.1", "0");
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(h)]() mutable { (void)server_->serve(std::move(h)); });
  }
  ~LoopbackServer() { stop(); }
  void stop() {
    if (server_ && !stopped_) server_->close();
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_->port(); }
  std::string address() const { return server_->address(); }

 private:
  std::unique_ptr<HttpServer> server_;
  bool stopped_ = false;
  std::thread thread_;
};

inline int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  *port = ntohs(a.sin_port);
  return fd;
}

class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort) : targetPort_(targetPort) {
    listenFd_ = listenLoopback(&port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> tunnels;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
  }
  int port() const { return port_; }
  // The request heads the proxy received, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }
  void tunnel(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return finish(client, -1);
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    if (head.rfind("CONNECT ", 0) != 0) {
      std::string no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, no.data(), no.size());
      return finish(client, -1);
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(targetPort_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string bad = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(client, bad.data(), bad.size());
      return finish(client, up);
    }
    {
      std::lock_guard lock(mu_);
      open_.push_back(up);
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, 200) < 0) break;
      if (stopping_) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    finish(client, up);
  }
  void finish(int client, int up) {
    std::lock_guard lock(mu_);
    for (int fd : {client, up}) {
      if (fd < 0) continue;
      ::shutdown(fd, SHUT_RDWR);
      std::erase(open_, fd);
      ::close(fd);
    }
  }

  int targetPort_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_;             // guarded by mu_
  std::vector<std::thread> tunnels_;  // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
};

// A server that speaks raw HTTP/1.1 from a script, one connection at a time, so that a
// test can send exactly the bytes a misbehaving host would. The script gets the socket and
// the request head; the connection closes when it returns.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const std::string& head)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listenFd_ = listenLoopback(&port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    release.fire();
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string url(std::string_view path = "/asset") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Fired when the script reaches a wait; released at destruction.
  OneShotEvent waiting;
  OneShotEvent release;

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      script_(c, head);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
};

// No SIGPIPE when the client already hung up: the test process does not ignore it.
inline void send(int fd, std::string_view bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

}  // namespace kavrino::base::net::testing_support
