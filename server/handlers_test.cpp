#include "server/handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sync.h"
#include "server/hooks.h"
#include "server/port.h"

namespace kavrino::server {
namespace handlers_test {

TEST(ForceForwardedMessageType, Table) {
  const std::pair<std::string, std::string> ok[] = {
      {R"({"type":"x","a":1})", R"({"a":1,"type":"path_mapping"})"},
      {R"({ "z" : [1, 2], "b": {"k": "v w"}, "n": 1.50 })", R"({"b":{"k":"v w"},"n":1.50,"type":"path_mapping","z":[1,2]})"},
      {R"({})", R"({"type":"path_mapping"})"},
      {R"({"a":1,"a":2})", R"({"a":2,"type":"path_mapping"})"},
  };
  for (const auto& [in, want] : ok) {
    auto got = forceForwardedMessageType(in, "path_mapping");
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  auto nullBody = forceForwardedMessageType("null", "t");
  ASSERT_FALSE(nullBody);
  EXPECT_EQ(nullBody.error().text(), "payload must be a JSON object");
  for (const char* bad : {"[1]", "\"s\"", "3", "true", "not json", "", "{\"a\":}", "{\"a\":1} {}"}) {
    EXPECT_FALSE(forceForwardedMessageType(bad, "t")) << bad;
  }
  // Invalid UTF-8 inside a string is replaced rather than refused.
  auto fixed = forceForwardedMessageType("{\"a\":\"\xff\"}", "t");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "{\"a\":\"\xEF\xBF\xBD\",\"type\":\"t\"}");
}

// A small server on a kernel port standing in for another copy of this server.
class FakeHealth {
 public:
  explicit FakeHealth(base::net::Handler h) {
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this, h] { (void)server_->serve(h); });
  }
  ~FakeHealth() {
    server_->close();
    thread_.join();
  }
  std::string port() const { return std::to_string(server_->port()); }

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

TEST(HealthyProbe, Table) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {200, R"({"status":"healthy","ready":true,"other":1})", true},
      {200, R"({"status":"healthy","ready":false})", false},
      {200, R"({"status":"Healthy","ready":true})", false},
      {200, R"({"status":"healthy"})", false},
      {200, R"(not json)", false},
      {503, R"({"status":"healthy","ready":true})", false},
  };
  for (const auto& c : cases) {
    FakeHealth fake([&](base::net::ResponseWriter& w, base::net::Request&) {
      w.writeHeader(c.status);
      w.write(c.body);
    });
    EXPECT_EQ(isExistingKavrinoServerHealthy(" " + fake.port() + " "), c.want) << c.body;
  }
  EXPECT_FALSE(isExistingKavrinoServerHealthy(""));
}

TEST(HealthyProbe, SlowServerIsNotHealthy) {
  base::OneShotEvent release;
  FakeHealth fake([&](base::net::ResponseWriter& w, base::net::Request&) {
    release.waitFor(std::chrono::seconds(3));
    w.write(R"({"status":"healthy","ready":true})");
  });
  EXPECT_FALSE(isExistingKavrinoServerHealthy(fake.port()));
  release.fire();
}

TEST(Forwarder, AnswersOkAndPushesTheForcedBody) {
  std::vector<std::string> pushed;
  auto saved = hooks().safeWriteToActiveWS;
  hooks().safeWriteToActiveWS = [&](std::string_view m) -> base::Status {
    pushed.emplace_back(m);
    return {};
  };
  FakeHealth server(forwardToWebSocket("chat_image"));
  base::net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + server.port() + "/chat-image";
  req.body = R"({"type":"other","path":"/tmp/a.png"})";
  auto resp = base::net::fetch(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], R"({"path":"/tmp/a.png","type":"chat_image"})");

  req.body = "[1]";
  resp = base::net::fetch(req);
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->body, "Invalid JSON object\n");
  req.method = "GET";
  req.body.clear();
  resp = base::net::fetch(req);
  EXPECT_EQ(resp->status, 405);
  EXPECT_EQ(resp->body, "Method not allowed\n");
  EXPECT_EQ(pushed.size(), 1u);

  // With nobody to deliver to, the poster learns it.
  hooks().safeWriteToActiveWS = [](std::string_view) -> base::Status { return base::fail("no active WebSocket connection"); };
  req.method = "POST";
  req.body = "{}";
  resp = base::net::fetch(req);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "{\"success\":false,\"error\":\"no active WebSocket connection\"}\n");
  hooks().safeWriteToActiveWS = saved;
}

}  // namespace
}  // namespace kavrino::server
