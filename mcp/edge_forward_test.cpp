#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/env.h"
#include "base/net/http_server.h"
#include "base/sync.h"
#include "mcp/proxy.h"

namespace kavrino::mcp {
namespace edge_forward_test {

using namespace std::chrono_literals;

// A service that answers every request with a fixed body, or holds it until released.
class FakeService {
 public:
  explicit FakeService(std::string body = "") : body_(std::move(body)) {
    server_ = std::move(base::net::HttpServer::listen("127.0.0.1", "0").value());
    thread_ = std::thread([this] {
      (void)server_->serve([this](base::net::ResponseWriter& w, base::net::Request&) {
        ++requests;
        if (body_.empty()) release_.wait();
        w.writeHeader(200);
        w.write(body_);
      });
    });
  }
  ~FakeService() {
    release_.fire();
    server_->close();
    thread_.join();
  }
  std::string url() const { return "http://" + server_->address(); }
  std::atomic<int> requests{0};

 private:
  std::string body_;
  base::OneShotEvent release_;
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

TEST(EdgeForward, DeadlineEndsTheRequestWithoutRetry) {
  FakeService service;
  base::env::set("KAVRINO_SERVICE_URL", service.url());
  MCPProxy proxy("kavrino_abcdefghijkl", "/tmp", "s", 0, "", "", "", "", "");
  mcpwire::Request req;
  req.JSONRPC = "2.0";
  req.ID = "1";
  req.Method = "tools/call";
  req.Params = R"({"name":"kavrino_search","arguments":{}})";
  auto resp = proxy.forwardToEdgeWithTimeout(300ms, req);
  base::env::unset("KAVRINO_SERVICE_URL");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "[KAVRINO] Server request timed out after 300ms. Check your connection and try again.");
  // On a loaded machine the request may reach the service only after the deadline (or not
  // at all): give it time to arrive, then a retry would show as a second one.
  for (int i = 0; i < 100 && service.requests.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(service.requests.load(), 1);
}

TEST(EdgeForward, OnlyTheFirstJSONValueOfTheReplyIsDecoded) {
  FakeService service(R"( {"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"a } in text"}}
{"trailing":)");
  base::env::set("KAVRINO_SERVICE_URL", service.url());
  MCPProxy proxy("kavrino_abcdefghijkl", "/tmp", "s", 0, "", "", "", "", "");
  mcpwire::Request req;
  req.ID = "\"x\"";
  req.Method = "resources/list";
  auto resp = proxy.forwardToEdge(req);
  base::env::unset("KAVRINO_SERVICE_URL");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(mcpwire::encodeResponse(*resp),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"a } in text"}})");
}

}  // namespace
}  // namespace kavrino::mcp
