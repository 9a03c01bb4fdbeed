/*
 * Runs the fetch functions against small local servers on real sockets, so status handling,
 * fallback between origins and the size cap are tested through the actual HTTP client. Each server
 * answers from its own thread and counts its requests, which lets a test prove that an origin was
 * not asked.
 */
#include "codex/service_endpoints.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace kavrino::codex {
namespace {

// A one-answer-per-connection HTTP server on 127.0.0.1 that answers every request with
// the given status and body.
class TinyServer {
 public:
  TinyServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at 0 for bind, so the kernel chose a free one; it is read back here for
    // url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is the thread's way out: accept fails once the destructor has shut the listening
        // socket down.
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // Counted before the answer is written, so a client that has its answer finds its request
        // already in the count.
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
    // The thread uses the members, so it must end before they are destroyed; destroying a thread
    // that is still joinable would also terminate the program.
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

TEST(ServiceEndpoints, PluginVersionMovesOnPastGatewayFailures) {
  TinyServer bad(502, "gateway"), busy(504, ""), good(200, R"({"version":"1.2.3","hash":"0123456789abcdef"})");
  TinyServer notFound(404, "{}");
  // Port 1 stands for an origin that refuses the connection. The walk is 502, transport error,
  // 504, then a 200 that decides, so the last server must see no request.
  auto v = fetchPluginVersion({bad.url(), "http://127.0.0.1:1", busy.url(), good.url(), notFound.url()});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->version, "1.2.3");
  EXPECT_EQ(v->hash, "0123456789abcdef");
  EXPECT_EQ(notFound.hits, 0);
  // A 404 decides: the next origin is not asked.
  auto r = fetchPluginVersion({notFound.url(), good.url()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin version: status 404");
  auto none = fetchPluginVersion({bad.url(), busy.url()});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("status 502"), std::string::npos);
  EXPECT_NE(none.error().text().find("status 504"), std::string::npos);
}

TEST(ServiceEndpoints, RuntimeConfigIsCapped) {
  TinyServer ok(200, R"({"helper_first_output_disabled":null,"helper_codex_config_recovery_percent":5})");
  // The added slash checks that the base and the path are joined without doubling it.
  auto c = fetchDesktopRuntimeConfig(ok.url() + "/");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE((*c)["helper_first_output_disabled"].is_null());
  // The wrapper adds 10 bytes to the 16384 of padding, so the body is 16394 bytes. It is valid
  // JSON with status 200, which leaves the cap as the reason to refuse it.
  TinyServer big(200, "{\"pad\":\"" + std::string(16384, 'x') + "\"}");
  EXPECT_FALSE(fetchDesktopRuntimeConfig(big.url()));
}

}  // namespace
}  // namespace kavrino::codex
