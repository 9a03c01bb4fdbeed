#include "base/net/websocket_client.h"

#include <gtest/gtest.h>

#include <future>

#include "base/env.h"
#include "base/net/loopback_fakes_test.h"
#include "base/net/url.h"
#include "base/sync.h"
#include "base/thread.h"

namespace kavrino::base::net {
namespace websocket_client_test {

using namespace std::chrono_literals;
using testing_support::ConnectProxy;
using testing_support::LoopbackServer;

// Echoes every message with the request target in front; "bye" makes it close.
struct EchoPeer {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> userAgents;
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/refuse") return notFound(w);
      {
        std::lock_guard lock(mu);
        targets.push_back(r.target);
        userAgents.push_back(r.headers.get("User-Agent"));
      }
      auto ws = acceptWebSocket(w, r, {});
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->read();
        if (!m || *m == "bye") break;
        (void)(*ws)->writeText(r.target + " " + *m, 5s);
      }
      (void)(*ws)->closeNetwork();
    };
  }
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

class EnvGuard {
 public:
  explicit EnvGuard(EnvVars vars) {
    for (auto& [k, v] : vars) {
      saved_.emplace_back(k, env::lookup(k));
      env::set(k, v);
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) v ? env::set(k, *v) : env::unset(k);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(WebSocketClient, ExchangesMessagesAndKeepsPathAndQuery) {
  EchoPeer peer;
  LoopbackServer srv(peer.handler());
  auto c = dialWebSocket("ws://" + srv.address() + "/edge/ws/k%2Fey?b=2&a=1");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE((*c)->writeText("hello", 5s).has_value());
  EXPECT_EQ((*c)->read().value(), "/edge/ws/k%2Fey?b=2&a=1 hello");
  ASSERT_TRUE((*c)->writeText(std::string(100000, 'x'), 5s).has_value());
  EXPECT_EQ((*c)->read().value().size(), 100000 + std::string("/edge/ws/k%2Fey?b=2&a=1 ").size());
  // The peer closing ends the read with an error.
  ASSERT_TRUE((*c)->writeText("bye", 5s).has_value());
  EXPECT_FALSE((*c)->read().has_value());
  std::lock_guard lock(peer.mu);
  EXPECT_EQ(peer.userAgents.at(0), "kavrino-ruroz");
}

TEST(WebSocketClient, CloseNetworkEndsABlockedRead) {
  EchoPeer peer;
  LoopbackServer srv(peer.handler());
  auto c = dialWebSocket("ws://" + srv.address() + "/x");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  auto reader = std::async(std::launch::async, [conn = *c] { return conn->read(); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE((*c)->closeNetwork().has_value());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_FALSE((*c)->closeNetwork().has_value());
  EXPECT_FALSE((*c)->writeText("late", 1s).has_value());
}

TEST(WebSocketClient, ServerSideConnectionMayOutliveItsServer) {
  // A steering worker or a turn may hold the desktop's connection after the server ended.
  std::shared_ptr<WebSocketConn> kept;
  std::promise<void> accepted;
  {
    LoopbackServer srv([&](ResponseWriter& w, Request& r) {
      if (auto ws = acceptWebSocket(w, r, {})) kept = *ws;
      accepted.set_value();
    });
    auto c = dialWebSocket("ws://" + srv.address() + "/x");
    ASSERT_TRUE(c.has_value()) << c.error().text();
    ASSERT_EQ(accepted.get_future().wait_for(5s), std::future_status::ready);
  }
  ASSERT_TRUE(kept);
  (void)kept->writeText("late", 1s);
  kept.reset();  // closes the descriptor without the server's I/O context
}

// Each end of a silent connection: a bounded read ends with kind "timeout"; the dialled
// side learns the subprotocol the server chose, and the server the local address the
// connection arrived on.
TEST(WebSocketClient, ReadDeadlinesAndWhatEachSideLearns) {
  std::promise<std::pair<std::string, std::string>> served;
  OneShotEvent release;
  LoopbackServer server([&](ResponseWriter& w, Request& r) {
    WebSocketAcceptOptions o;
    o.subprotocols = {"kavrino.v1"};
    auto ws = acceptWebSocket(w, r, o);
    if (!ws) return;
    if (r.path == "/quiet") return (void)release.waitFor(10s);
    auto got = (*ws)->readWithin(100ms);
    served.set_value({r.localAddr, got ? "message" : got.error().kind()});
  });
  WebSocketDialOptions o;
  o.headers.set("Sec-WebSocket-Protocol", "other, kavrino.v1");
  auto waiting = dialWebSocket("ws://" + server.address() + "/wait", o);
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_EQ((*waiting)->subprotocol(), "kavrino.v1");
  auto [local, serverRead] = served.get_future().get();
  EXPECT_EQ(local, server.address());
  EXPECT_EQ(serverRead, "timeout");

  auto quiet = dialWebSocket("ws://" + server.address() + "/quiet");
  ASSERT_TRUE(quiet) << quiet.error().text();
  auto clientRead = (*quiet)->readWithin(100ms);
  release.fire();
  ASSERT_FALSE(clientRead);
  EXPECT_EQ(clientRead.error().kind(), "timeout");
}

TEST(WebSocketClient, DialFailures) {
  EchoPeer peer;
  LoopbackServer srv(peer.handler());
  auto refused = dialWebSocket("ws://" + srv.address() + "/refuse?secret=1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "websocket: bad handshake (HTTP 404)");

  int port = 0;
  int silent = testing_support::listenLoopback(&port);  // accepts in the backlog, never answers
  WebSocketDialOptions quick;
  quick.handshakeTimeout = 300ms;
  auto slow = dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/x", quick);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind(), "timeout");
  ::close(silent);

  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  int port2 = 0;
  int silent2 = testing_support::listenLoopback(&port2);
  auto canceled = dialWebSocket("ws://127.0.0.1:" + std::to_string(port2) + "/x", {}, ctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().kind(), "canceled");
  ::close(silent2);

  for (const char* bad : {"http://127.0.0.1/x", "ws:///nohost", "::"}) {
    EXPECT_FALSE(dialWebSocket(bad).has_value()) << bad;
  }
}

// At the thread limit, a dial whose name lookup cannot start its task fails like any
// other dial (the process goes on), and the next dial goes through.
TEST(WebSocketClient, ALookupThatCannotStartFailsOnlyItsDial) {
  EchoPeer peer;
  LoopbackServer srv(peer.handler());
  const std::string named = "ws://localhost:" + std::to_string(srv.port()) + "/named";
  // Once served, the server starts no task of its own while the refused dial runs.
  ASSERT_TRUE(dialWebSocket(named).has_value());
  failThreadStartsForTesting(1);
  auto refused = dialWebSocket(named);
  failThreadStartsForTesting(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().hasKind("thread")) << refused.error().text();
  EXPECT_EQ(refused.error().text(), fmt::format("dial tcp localhost:{}: start the WebSocket name lookup: "
                                                "Resource temporarily unavailable", srv.port()));
  auto again = dialWebSocket(named);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE((*again)->writeText("after", 5s).has_value());
  EXPECT_EQ((*again)->read().value(), "/named after");
}

TEST(WebSocketClient, TunnelsThroughTheEnvironmentsProxy) {
  EchoPeer peer;
  LoopbackServer srv(peer.handler());
  ConnectProxy proxy(srv.port());
  EnvGuard env(EnvVars{{"HTTP_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())}, {"NO_PROXY", ""}});
  // The made-up name only resolves at the proxy, so a direct dial could not succeed.
  auto c = dialWebSocket("ws://edge.kavrino.invalid:8080/edge/ws/key?context=x");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE((*c)->writeText("via proxy", 5s).has_value());
  EXPECT_EQ((*c)->read().value(), "/edge/ws/key?context=x via proxy");
  auto heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("CONNECT edge.kavrino.invalid:8080 HTTP/1.1"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz"), std::string::npos) << heads[0];  // user:p@ss
  // Errors never carry the proxy's credentials.
  EnvGuard refusing(EnvVars{{"HTTP_PROXY", "http://user:secret@127.0.0.1:1"}});
  auto down = dialWebSocket("ws://edge.kavrino.invalid/x");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text().find("secret"), std::string::npos) << down.error().text();
}

TEST(WebSocketClient, ProxyChoice) {
  struct Case {
    const char* url;
    std::vector<std::pair<std::string, std::string>> env;
    const char* want;
  };
  const Case cases[] = {
      {"wss://edge.example.com/x", {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1"},
      {"wss://edge.example.com/x", {{"https_proxy", "p:2"}}, "p:2"},
      {"wss://edge.example.com/x", {{"HTTP_PROXY", "http://p:1"}}, ""},  // wss only uses the https proxy
      {"ws://edge.example.com/x", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"ws://127.0.0.1:9/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"ws://localhost/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"ws://[::1]:9/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"wss://edge.example.com/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"wss://example.com/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "p:1"},
      {"wss://a.example.com/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}}, ""},
      {"wss://notexample.com/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "p:1"},
      {"wss://edge.example.com/x", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "other.org, *"}}, ""},
      {"wss://edge.example.com/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "edge.example.com:8443"}}, "p:1"},
      {"wss://edge.example.com:8443/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "edge.example.com:8443"}}, ""},
      {"wss://10.1.2.3/x", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> all = {{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""},
                                                            {"http_proxy", ""},  {"NO_PROXY", ""},    {"no_proxy", ""}};
    for (const auto& kv : c.env) {
      for (auto& slot : all) {
        if (slot.first == kv.first) slot.second = kv.second;
      }
    }
    EnvGuard guard(all);
    auto u = parseURL(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(proxyForWebSocket(*u), c.want) << c.url;
  }
}

}  // namespace
}  // namespace kavrino::base::net
