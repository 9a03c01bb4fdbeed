#include "server/event_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/loopback_fakes_test.h"
#include "base/net/websocket.h"
#include "base/sync.h"
#include "base/testing_eventually.h"
#include "base/thread.h"

namespace kavrino::server {
namespace event_bridge_test {

using namespace std::chrono_literals;
using base::net::testing_support::LoopbackServer;

TEST(EdgeEventsURL, Table) {
  struct Case {
    const char* edge;
    const char* key;
    const char* want;  // empty: fails
  };
  const Case cases[] = {
      {"https://kavrino.com/edge", "kavrino_ab.c-d", "wss://kavrino.com/edge/ws/kavrino_ab.c-d?context=kavrino-studio&source=go-server"},
      {"http://127.0.0.1:9/edge///", "k", "ws://127.0.0.1:9/edge/ws/k?context=kavrino-studio&source=go-server"},
      {" wss://e.test?z=1&source=old&a=2 ", "k", "wss://e.test/ws/k?a=2&context=kavrino-studio&source=go-server&z=1"},
      {"ws://e.test/p", "a/b?c", "ws://e.test/p/ws/a%2Fb%3Fc?context=kavrino-studio&source=go-server"},
      {"ftp://e.test/edge", "k", ""},
      {"  ", "k", ""},
  };
  for (const auto& c : cases) {
    auto got = edgeEventsWebSocketURL(c.edge, c.key);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value()) << c.edge;
    } else {
      ASSERT_TRUE(got.has_value()) << c.edge << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(edgeEventsWebSocketURL("ftp://e.test", "k").error().text(), "unsupported scheme \"ftp\"");
  EXPECT_EQ(edgeEventsWebSocketURL("", "k").error().text(), "missing edge URL");
}

TEST(EdgeEventPayload, Table) {
  struct Case {
    const char* in;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {R"({"msgType":"settings_update","theme":"dark","timestamp":5})", R"({"theme":"dark","timestamp":5,"type":"settings_update"})"},
      {R"({"msgType":"pong","timestamp":5})", ""},
      {R"({"msgType":"  ","timestamp":5})", R"({"msgType":"  ","timestamp":5,"type":"edge_event"})"},
      {R"({"msgType":7,"type":"custom","timestamp":5})", R"({"msgType":7,"timestamp":5,"type":"custom"})"},
      {R"({"type":" ","timestamp":null})", R"({"timestamp":null,"type":"edge_event"})"},
      {R"([1,2])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto got = patchEdgeEventPayload(c.in);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(patchEdgeEventPayload(R"({"msgType":"pong"})").error().text(), "control websocket message \"pong\"");
  auto stamped = base::parseJson(patchEdgeEventPayload("{}").value()).value();
  EXPECT_EQ(stamped["type"], "edge_event");
  EXPECT_GT(stamped["timestamp"].get<int64_t>(), 1600000000000);

  // A message dense with small values would build a tree many times its size: it is
  // refused as too large to read, while one of the same size in a string is patched.
  std::string dense = R"({"a":[0)";
  while (dense.size() < (12u << 20)) dense += ",0";
  dense += "]}";
  auto refused = patchEdgeEventPayload(dense);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().hasKind("too_large")) << refused.error().text();
  EXPECT_TRUE(patchEdgeEventPayload(R"({"a":")" + std::string(dense.size(), 's') + R"("})"));
}

// The service's edge: records each connection's target and lets the test push messages
// to, or drop, the current connection.
struct FakeEdge {
  std::mutex mu;
  std::vector<std::string> targets;
  std::shared_ptr<base::net::WebSocketConn> current;
  base::Channel<int> connected{64};
  std::atomic<bool> down{false};
  LoopbackServer server{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    if (down) return base::net::writeText(w, 503, "down");
    auto ws = base::net::acceptWebSocket(w, r, {});
    if (!ws) return;
    {
      std::lock_guard lock(mu);
      targets.push_back(r.target);
      current = *ws;
    }
    connected.trySend(1);
    while ((*ws)->read()) {
    }
    std::lock_guard lock(mu);
    if (current == *ws) current.reset();
  }};
  void push(const std::string& m) {
    std::lock_guard lock(mu);
    ASSERT_TRUE(current->writeText(m, 5s).has_value());
  }
  void drop() {
    std::lock_guard lock(mu);
    if (current) (void)current->closeNetwork();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return targets;
  }
};

// Captures what is logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    path_ = std::filesystem::temp_directory_path() / ("kavrino-edge-log-" + std::to_string(::getpid()));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(fd_);
  }
  ~LogCapture() {
    base::log::setStderrForTesting(-1);
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

TEST(EdgeEventBridge, ForwardsEventsRedialsAndFollowsTheKey) {
  FakeEdge edge;
  base::env::set("KAVRINO_SERVICE_URL", "http://" + edge.server.address());
  LogCapture log;
  base::Channel<std::string> toDesktop(64);
  std::atomic<bool> attached{true};
  base::Channel<std::chrono::milliseconds> sleeps(64);
  {
    edgeEventBridge bridge([&](std::string_view m) -> base::Status {
      if (!attached) return base::fail("no active WebSocket connection");
      toDesktop.trySend(std::string(m));
      return {};
    });
    bridge.setSleepForTesting([&](std::chrono::milliseconds d) {
      sleeps.trySend(d);
      std::this_thread::sleep_for(5ms);
    });
    const std::string key = "kavrino_key.one-1";
    bridge.Ensure("  " + key + "\n");
    ASSERT_TRUE(edge.connected.receiveFor(10s).has_value());
    EXPECT_EQ(edge.seen().at(0), "/edge/ws/" + key + "?context=kavrino-studio&source=go-server");

    edge.push(R"({"msgType":"settings_update","model":"opus","timestamp":1})");
    edge.push(R"({"msgType":"ping"})");
    edge.push("[not an object]");
    edge.push(R"({"hello":1,"timestamp":2})");
    EXPECT_EQ(toDesktop.receiveFor(10s).value(), R"({"model":"opus","timestamp":1,"type":"settings_update"})");
    EXPECT_EQ(toDesktop.receiveFor(10s).value(), R"({"hello":1,"timestamp":2,"type":"edge_event"})");

    attached = false;
    edge.push(R"({"dropped":true})");
    // The same key again keeps the connection.
    bridge.Ensure(key);
    // The service going away: read fails, one second's pause, then a new connection.
    edge.drop();
    ASSERT_TRUE(edge.connected.receiveFor(10s).has_value());
    EXPECT_EQ(sleeps.receiveFor(1s).value(), 1000ms);
    EXPECT_EQ(edge.seen().size(), 2u);
    attached = true;

    // Another key closes the connection and the next one uses the new key.
    bridge.Ensure("kavrino_key.two");
    ASSERT_TRUE(edge.connected.receiveFor(10s).has_value());
    EXPECT_EQ(edge.seen().back(), "/edge/ws/kavrino_key.two?context=kavrino-studio&source=go-server");

    // The service down for good: back-off 2 (after the last read failure), then doubling to 16.
    while (sleeps.tryReceive()) {
    }
    edge.down = true;
    edge.drop();
    std::vector<int64_t> delays;
    while (delays.size() < 7) delays.push_back(sleeps.receiveFor(10s).value_or(0ms).count());
    EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 16000, 16000}));
    bridge.Shutdown();
  }  // the bridge's destructor waits for its loop to end
  base::env::unset("KAVRINO_SERVICE_URL");

  std::string text = log.text();
  EXPECT_NE(text.find("[EDGE EVENTS] Received settings_update from edge: "), std::string::npos);
  EXPECT_NE(text.find("[EDGE EVENTS] Ignoring invalid payload: control websocket message \"ping\""), std::string::npos);
  EXPECT_NE(text.find("[EDGE EVENTS] Failed to forward to UI: no active WebSocket connection"), std::string::npos);
  EXPECT_NE(text.find("[EDGE EVENTS] Connect failed: websocket: bad handshake (HTTP 503)"), std::string::npos) << text;
  EXPECT_EQ(text.find("key.one-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("key.two"), std::string::npos) << text;
}

// At the thread limit a redial fails like any other dial (here its name lookup cannot
// start a task), is logged, and the bridge dials again after its pause.
TEST(EdgeEventBridge, ARedialAtTheThreadLimitIsRetriedLater) {
  FakeEdge edge;
  // A name rather than an address, so that the dial needs a lookup.
  const std::string hostPort = "localhost:" + std::to_string(edge.server.port());
  base::env::set("KAVRINO_SERVICE_URL", "http://" + hostPort);
  LogCapture log;
  std::atomic<bool> refuseAfterPause{false};
  {
    edgeEventBridge bridge([](std::string_view) -> base::Status { return {}; });
    bridge.setSleepForTesting([&](std::chrono::milliseconds) {
      // Armed in the pause, the refusal meets the redial that follows it.
      if (refuseAfterPause.exchange(false)) base::failThreadStartsForTesting(1);
    });
    bridge.Ensure("kavrino_key.limit");
    ASSERT_TRUE(edge.connected.receiveFor(10s).has_value());
    refuseAfterPause = true;
    edge.drop();
    ASSERT_TRUE(edge.connected.receiveFor(10s).has_value());
    bridge.Shutdown();
  }
  base::failThreadStartsForTesting(0);
  base::env::unset("KAVRINO_SERVICE_URL");
  EXPECT_NE(log.text().find("[EDGE EVENTS] Connect failed: dial tcp " + hostPort +
                            ": start the WebSocket name lookup: Resource temporarily unavailable"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(edge.seen().size(), 2u);
}

TEST(EdgeEventBridge, InvalidEdgeURLEndsTheLoopAndShutdownIsHarmless) {
  base::env::set("KAVRINO_EDGE_URL", "ftp://edge.test/edge");
  LogCapture log;
  {
    edgeEventBridge bridge([](std::string_view) -> base::Status { return {}; });
    bridge.Shutdown();  // nothing runs yet
    bridge.Ensure("   ");
    bridge.Ensure("plainkey");
    // The bridge's loop must have run before the bridge is shut down.
    base::eventually([&] { return log.text().find("Invalid websocket URL") != std::string::npos; });
  }
  base::env::unset("KAVRINO_EDGE_URL");
  EXPECT_NE(log.text().find("[EDGE EVENTS] Invalid websocket URL: unsupported scheme \"ftp\""), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kavrino::server
