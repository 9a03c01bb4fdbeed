/*
 * Runs the configuration fetch against a small socket server on this machine, once with a normal
 * answer and once with one above the size limit.
 */
#include "mcp/service_endpoints.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace kavrino::mcp {
namespace service_endpoints_test {

// A one-answer-per-connection HTTP server on 127.0.0.1 that answers every request with
// the given status and body.
class TinyServer {
 public:
  // The port stays 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so url() works as soon as the constructor returns.
  TinyServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting the socket down in the destructor makes accept fail, which ends the loop and
        // lets the join finish before the members go away.
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        ++hits;
        std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> hits{0};

 private:
  int status_;
  std::string body_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ServiceEndpoints, RuntimeConfigIsCapped) {
  TinyServer ok(200, R"({"helper_first_output_disabled":null,"helper_codex_config_recovery_percent":5})");
  // The extra slash checks that joining base and path copes with it.
  auto c = fetchDesktopRuntimeConfig(ok.url() + "/");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE((*c)["helper_first_output_disabled"].is_null());
  // The wrapping adds ten characters, so the body is 16394 bytes against a limit of 16384.
  TinyServer big(200, "{\"pad\":\"" + std::string(16384, 'x') + "\"}");
  EXPECT_FALSE(fetchDesktopRuntimeConfig(big.url()));
}

}  // namespace service_endpoints_test
}  // namespace kavrino::mcp
