#include "internal/studiomcp/proxy.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/image/image.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/net/websocket_client.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/testing_eventually.h"
#include "internal/mcpwire/testing_requests.h"
#include "internal/studiomcp/studio_conn.h"

namespace kavrino::studiomcp {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/studiomcp-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_.path() + "/log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(fd_);
  }
  ~LogCapture() {
    base::log::setStderrForTesting(-1);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream in(dir_.path() + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t count(std::string_view needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// Waits for a condition that another task makes true.
using base::eventually;

// An in-process Roblox Studio: dials "/studio", answers the handshake with its tools and
// hands every later request to onCall, which returns the raw reply (empty: silence).
class StudioTwin {
 public:
  StudioTwin(const std::string& port, std::vector<std::string> tools) : tools_(std::move(tools)) {
    base::net::WebSocketDialOptions o;
    o.handshakeTimeout = 5s;
    auto c = base::net::dialWebSocket("ws://127.0.0.1:" + port + "/studio", o);
    if (!c) throw std::runtime_error(c.error().text());
    conn_ = *c;
    reader_ = std::thread([this] { loop(); });
  }
  ~StudioTwin() {
    close();
    reader_.join();
  }
  void close() { (void)conn_->closeNetwork(); }

  std::function<std::string(const Json& frame, const std::string& raw)> onCall;
  base::Channel<std::string> calls{64};  // raw tools/call frames
  std::atomic<bool> holdToolsList{false};

  std::string reply(const Json& id, const std::string& body) {
    return R"({"type":"json_rpc","jsonrpc":"2.0","id":)" + id.dump() + "," + body + "}";
  }

 private:
  void loop() {
    for (;;) {
      auto msg = conn_->read();
      if (!msg) return;
      auto f = Json::parse(*msg);
      std::string method = f.value("method", "");
      if (!f.contains("id")) continue;
      std::string out;
      if (method == "initialize") {
        out = reply(f["id"], R"("result":{"protocolVersion":"2024-11-05"})");
      } else if (method == "tools/list") {
        while (holdToolsList.load()) std::this_thread::sleep_for(5ms);
        std::string list;
        for (const auto& t : tools_) {
          list += (list.empty() ? "" : ",") + fmt::format(R"({{"name":"{}","description":"d","inputSchema":{{"type":"object"}}}})", t);
        }
        out = reply(f["id"], R"("result":{"tools":[)" + list + "]}");
      } else {
        calls.trySend(*msg);
        if (onCall) out = onCall(f, *msg);
      }
      if (!out.empty()) (void)conn_->writeText(out, 5s);
    }
  }
  std::vector<std::string> tools_;
  std::shared_ptr<base::net::WebSocketConn> conn_;
  std::thread reader_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { start(localapi::AuthMode::Required); }
  void TearDown() override {
    setPeerUIDLookupForTesting(nullptr);
    (void)hub->Shutdown(base::Context::withTimeout(base::Context::background(), 5s));
  }
  void start(localapi::AuthMode mode) {
    if (hub) (void)hub->Shutdown(base::Context::withTimeout(base::Context::background(), 5s));
    hub = Proxy::New("127.0.0.1:0", std::make_shared<const localapi::Authenticator>(kToken, mode));
    ASSERT_TRUE(hub->Start());
  }
  std::unique_ptr<StudioTwin> readyStudio(std::vector<std::string> tools = {"echo", "insert_asset"}) {
    size_t before = hub->StatusSnapshot()["ready_count"].get<size_t>();
    auto twin = std::make_unique<StudioTwin>(hub->Port(), std::move(tools));
    EXPECT_TRUE(eventually([&] { return hub->StatusSnapshot()["ready_count"].get<size_t>() == before + 1; }));
    return twin;
  }
  std::shared_ptr<base::net::WebSocketConn> client(const std::string& protocols = std::string("kavrino.v1, kavrino.auth.") + kToken) {
    base::net::WebSocketDialOptions o;
    o.handshakeTimeout = 5s;
    if (!protocols.empty()) o.headers.set("Sec-WebSocket-Protocol", protocols);
    auto c = base::net::dialWebSocket("ws://127.0.0.1:" + hub->Port() + "/proxy", o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }
  Json exchange(const std::shared_ptr<base::net::WebSocketConn>& c, const std::string& payload) {
    EXPECT_TRUE(c->writeText(payload, 5s));
    auto r = c->readWithin(10s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? Json::parse(*r) : Json();
  }
  std::shared_ptr<Proxy> hub;
};

TEST_F(HubTest, ToolCallReachesStudioRewrittenAndRepliesMatchTheirCaller) {
  auto studio = readyStudio();
  studio->onCall = [&](const Json& f, const std::string&) {
    std::string tag = f["params"]["arguments"]["tag"].get<std::string>();
    // Reply late to the first caller so the replies cross.
    if (tag == "a") std::this_thread::sleep_for(100ms);
    return studio->reply(f["id"], R"("result":{"content":[{"type":"text","text":")" + tag + R"("}]})");
  };
  auto a = client();
  auto b = client();
  std::thread first([&] {
    auto r = exchange(a, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"tag":"a","studio_id":"default","n":1.50}}})");
    EXPECT_EQ(r["id"], 7);
    EXPECT_EQ(r["result"]["content"][0]["text"], "a") << r.dump();
  });
  auto r = exchange(b, R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"echo","arguments":{"tag":"b"},"_meta":{"client_name":"agent"}}})");
  first.join();
  EXPECT_EQ(r["id"], "x");
  EXPECT_EQ(r["result"]["content"][0]["text"], "b") << r.dump();

  // The frames Studio saw: fixed member order, sorted params, studio_id gone, raw
  // numbers kept, a default client name unless the caller gave one.
  std::vector<std::string> frames;
  while (auto f = studio->calls.tryReceive()) frames.push_back(*f);
  ASSERT_EQ(frames.size(), 2u);
  std::sort(frames.begin(), frames.end(), [](const std::string& x, const std::string& y) {
    return x.find("\"tag\":\"a\"") != std::string::npos && y.find("\"tag\":\"a\"") == std::string::npos;
  });
  auto idOf = [](const std::string& f) { return Json::parse(f)["id"].get<std::string>(); };
  EXPECT_TRUE(idOf(frames[0]).starts_with("tools/call-"));
  EXPECT_EQ(idOf(frames[0]).size(), std::string("tools/call-").size() + 8);
  EXPECT_EQ(frames[0], R"({"type":"json_rpc","jsonrpc":"2.0","id":")" + idOf(frames[0]) +
                           R"(","method":"tools/call","params":{"_meta":{"client_name":"kavrino-ruroz"},"arguments":{"n":1.50,"tag":"a"},"name":"echo"}})");
  EXPECT_NE(frames[1].find(R"("params":{"_meta":{"client_name":"agent"},"arguments":{"tag":"b"},"name":"echo"})"),
            std::string::npos)
      << frames[1];
}

TEST_F(HubTest, StudioFailuresReachTheCaller) {
  auto studio = readyStudio({"echo", "insert_asset", "search_asset"});
  base::ManualClock clock;
  auto c = client();
  struct Case {
    std::string tool;
    std::function<std::string(const Json&)> reply;  // empty text: no reply
    Json want;                                      // expected "error" or "result" member
    bool wantError;
  };
  std::vector<Case> cases = {
      {"echo", [&](const Json& f) { return studio->reply(f["id"], R"("error":{"code":-32602,"message":"bad thing"})"); },
       Json::parse(R"({"code":-32602,"message":"bad thing"})"), true},
      // The same id written with an escape is another text: an orphan, so the call times out.
      {"search_asset", [&](const Json& f) {
         std::string id = f["id"].get<std::string>();
         id.replace(0, 1, "\\u0074");
         return R"({"type":"json_rpc","jsonrpc":"2.0","id":")" + id + R"(","result":{}})";
       },
       Json::parse(R"({"code":-32000,"message":"forwarding failed: timeout waiting for response to tools/call"})"), true},
      {"insert_asset", [](const Json&) { return std::string(); }, Json::parse(InsertAssetTimeoutResult()), false},
  };
  base::setClockForTesting(&clock);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool);
    studio->onCall = [&](const Json& f, const std::string&) { return tc.reply(f); };
    std::atomic<bool> answered{false};
    std::thread mover([&] {
      // Time passes only once the call is waiting on Studio. The hub starts its wait only after
      // its write returns, which a loaded machine can delay past any one step: time keeps
      // passing until the call has its answer.
      studio->calls.receive();
      while (!answered.load()) {
        std::this_thread::sleep_for(100ms);
        clock.advance(61s);
      }
    });
    auto r = exchange(c, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tc.tool + R"(","arguments":{}}})");
    answered = true;
    mover.join();
    EXPECT_EQ(r[tc.wantError ? "error" : "result"], tc.want) << r.dump();
  }
  base::setClockForTesting(nullptr);

  // Studio going away mid-call ends the call at once.
  studio->onCall = [&](const Json&, const std::string&) {
    studio->close();
    return std::string();
  };
  auto r = exchange(c, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(r["error"]["message"], "forwarding failed: studio connection closed while waiting for tools/call");
}

TEST_F(HubTest, EnvelopeClientsAndActiveStudio) {
  LogCapture log;
  auto c = client();
  auto hello = exchange(c, R"({"type":"control","control_type":"proxy_hello"})");
  EXPECT_EQ(hello["control_type"], "tools_updated");
  EXPECT_EQ(hello["tools"].size(), 2u);  // the two built-ins that are always listed

  // A Studio in its handshake is connected and active but not listed, not choosable by the
  // control frame, and choosable by the built-in tool.
  auto holding = std::make_unique<StudioTwin>(hub->Port(), std::vector<std::string>{"user_mouse_input"});
  holding->holdToolsList = true;
  ASSERT_TRUE(eventually([&] { return hub->StatusSnapshot()["connection_count"] == 1; }));
  auto list = exchange(c, R"({"type":"control","control_type":"list_studios","request_id":9})");
  EXPECT_EQ(list, Json::parse(R"({"control_type":"list_studios_response","request_id":9,"studios":[],"type":"control"})"));
  auto builtin = exchange(c, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_roblox_studios"}})");
  auto studios = Json::parse(builtin["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(studios.size(), 1u);
  std::string id = studios[0]["id"];
  EXPECT_EQ(studios[0], Json::parse(fmt::format(R"({{"id":"{}","active":true,"ready":false,"tool_count":0}})", id)));
  auto refused = exchange(c, fmt::format(R"({{"type":"control","control_type":"set_active_studio","studio_id":"{}"}})", id));
  EXPECT_EQ(refused["success"], false);
  auto accepted = exchange(c, fmt::format(R"({{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{{"name":"set_active_studio","arguments":{{"studio_id":"{}"}}}}}})", id));
  EXPECT_EQ(accepted["result"]["content"][0]["text"], "Active studio set to " + id);

  // Ready: the envelope client hears about it with the mouse built-ins added.
  holding->holdToolsList = false;
  auto pushed = c->readWithin(10s);
  ASSERT_TRUE(pushed);
  auto frame = Json::parse(*pushed);
  EXPECT_EQ(frame["control_type"], "tools_updated");
  std::vector<std::string> names;
  for (const auto& t : frame["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_roblox_studios", "set_active_studio", "kavrino_mouse_click",
                                             "kavrino_mouse_scroll", "user_mouse_input"}));
  holding.reset();
  auto gone = c->readWithin(10s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(Json::parse(*gone)["tools"].size(), 2u);
  EXPECT_EQ(log.count("pushing tools_updated (studio disconnected) to 1 proxy client(s); 2 tools"), 1u) << log.text();
}

// Bad payloads, and plain JSON-RPC keeping the rules the stdio servers keep: notifications
// are never answered, requests always are, forbidden ids and params are refused. The
// exchanges after the table show that nothing was answered where nothing may be.
TEST_F(HubTest, PlainRequestsAndBadPayloads) {
  auto c = client();
  struct Case {
    std::string payload;
    std::string want;  // empty: no reply
  };
  std::vector<Case> cases = {
      {"not json", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/other"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"studio_id":5}}})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"studio_id must be a string"}})"},
      {R"({"tool":"echo","arguments":{"studio_id":"studio-00000000"}})", R"({"error":{"code":-32000,"message":"Studio \"studio-00000000\" is not connected and ready; call list_roblox_studios to select an available instance"}})"},
      {R"({"type":"control","control_type":"ping"})", R"({"control_type":"pong","type":"control"})"},
      {R"({"type":"json_rpc","id":"e","method":"ping"})", R"({"id":"e","jsonrpc":"2.0","result":{},"type":"json_rpc"})"},
  };
  for (const auto& rpc : mcpwire::testing_requests::jsonRPCCases()) {
    // Arrays are no JSON-RPC object here: the hub leaves them unanswered like other bad payloads.
    cases.push_back({rpc.line, rpc.line.starts_with("[") ? "" : rpc.answer});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload);
    ASSERT_TRUE(c->writeText(tc.payload, 5s));
    if (tc.want.empty()) continue;
    auto r = c->readWithin(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.want);
  }
  auto list = exchange(c, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(list["result"]["tools"].size(), 2u);
  auto noStudio = exchange(c, R"({"requestId":"r1","tool":"kavrino_keyboard_input","arguments":{"key_code":"E"}})");
  EXPECT_EQ(noStudio["requestId"], "r1");
  EXPECT_TRUE(noStudio["error"]["message"].get<std::string>().starts_with("No Roblox Studio instance is connected"));
}

// A payload whose index would pass its budget (twice its size) is answered with an error in
// the shape of the request it holds, found without reading the rest; the socket reads on.
// A Studio reply of that kind ends its caller's wait with an error.
TEST_F(HubTest, MessagesTooDenseToReadAreAnsweredInTheirShape) {
  // 32 bytes of index for each 8-byte member: past twice the text's size.
  std::string dense;
  for (int i = 0; dense.size() < (10u << 20); ++i) dense += fmt::format(",\"{:x}\":0", i);
  const std::string tooMany = R"({"code":-32600,"message":"the message holds more values than can be read at once; it was not handled"})";
  struct Case {
    std::string head;
    std::string want;  // empty: no reply
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping")", R"({"jsonrpc":"2.0","id":7,"error":)" + tooMany + "}"},
      {R"({"type":"json_rpc","id":"e","method":"ping")", R"({"error":)" + tooMany + R"(,"id":"e","jsonrpc":"2.0","type":"json_rpc"})"},
      {R"({"requestId":"r","tool":"echo")", R"({"requestId":"r","error":)" + tooMany + "}"},
      {R"({"id":{"not":"an id"},"method":"ping")", R"({"jsonrpc":"2.0","id":null,"error":)" + tooMany + "}"},
      {R"({"type":"control","control_type":"ping")", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    bool envelope = false;
    auto answer = hub->handleProxyPayloadFrom(tc.head + dense + "}", &envelope);
    EXPECT_EQ(answer.value_or(""), tc.want);
    EXPECT_EQ(envelope, tc.head.find("json_rpc") != std::string::npos);
  }
  auto c = client();
  EXPECT_EQ(exchange(c, cases[0].head + dense + "}")["error"]["code"], -32600);
  EXPECT_EQ(exchange(c, R"({"jsonrpc":"2.0","id":8,"method":"ping"})")["result"], Json::object());

  auto studio = readyStudio();
  studio->onCall = [&](const Json& frame, const std::string&) {
    return R"({"type":"json_rpc","jsonrpc":"2.0","id":)" + frame["id"].dump() + dense + "}";
  };
  auto reply = exchange(c, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(reply["error"]["message"], "Studio's reply: the message holds more values than can be read at once; it was not handled");
}

TEST_F(HubTest, HealthAdmissionAndAuthentication) {
  LogCapture log;
  auto get = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                 std::string method = "GET") {
    base::net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + hub->Port() + path;
    req.timeout = 5s;
    for (auto& [k, v] : headers) req.headers.set(k, v);
    auto r = base::net::fetch(req);
    EXPECT_TRUE(r);
    return r ? *r : base::net::ClientResponse{};
  };
  auto health = get("/health", {});
  ASSERT_EQ(health.status, 200);
  auto body = Json::parse(health.body);
  EXPECT_EQ(body["identity"]["role"], "studio-proxy");
  EXPECT_EQ(body["identity"]["port"], hub->Port());
  EXPECT_EQ(body["local_auth_mode"], "required");
  EXPECT_EQ(health.body, base::dumpJsonSorted(body) + "\n");
  // A method a route does not serve: admission first, then the route's own 405.
  auto posted = get("/health", {}, "POST");
  EXPECT_EQ(std::tuple(posted.status, posted.body, posted.headers.get("Allow")),
            std::tuple(405, std::string("method not allowed\n"), std::string("GET, HEAD, OPTIONS")));
  EXPECT_EQ(get("/health", {{"Host", "example.com:" + hub->Port()}}, "POST").status, 403);
  EXPECT_EQ(get("/studio", {{"Origin", "http://localhost:3000"}}, "PUT").status, 403);
  EXPECT_EQ(get("/proxy", {}, "PUT").status, 405);
  std::string ws = "websocket";
  std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"}, {"Upgrade", ws}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> extra;
    int want;
  } cases[] = {
      {"/studio", {{"Origin", "http://localhost:3000"}}, 403},
      {"/studio", {{"Host", "example.com:" + hub->Port()}}, 403},
      {"/studio", {{"Host", "127.0.0.1"}}, 403},
      {"/proxy", {{"Sec-WebSocket-Protocol", "kavrino.v1"}}, 401},
      {"/proxy", {{"Sec-WebSocket-Protocol", "kavrino.v1, kavrino.auth.wrong"}}, 401},
      {"/proxy", {{"Origin", "https://evil.example"}}, 403},
      {"/proxy", {{"Sec-WebSocket-Protocol", std::string("kavrino.v1, kavrino.auth.") + kToken}}, 101},
      {"/elsewhere", {}, 404},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto headers = upgrade;
    headers.insert(headers.end(), tc.extra.begin(), tc.extra.end());
    if (tc.want != 101) {
      EXPECT_EQ(get(tc.path, headers).status, tc.want);
      continue;
    }
    auto c = client(tc.extra[0].second);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->subprotocol(), "kavrino.v1");
  }
  EXPECT_EQ(log.text().find(kToken), std::string::npos);

  // Another account's socket, or one whose owner cannot be read, never becomes a Studio
  // and, without the token, never a "/proxy" client, whatever the mode; the token still
  // proves a client. Each refusal is logged once per route and reason, per hub.
  auto tokenless = upgrade;
  tokenless.emplace_back("Sec-WebSocket-Protocol", "kavrino.v1");
  for (auto mode : {localapi::AuthMode::Required, localapi::AuthMode::Observe, localapi::AuthMode::Disabled}) {
    SCOPED_TRACE(localapi::authModeName(mode));
    start(mode);
    for (bool readable : {true, false}) {
      setPeerUIDLookupForTesting([readable](const std::string&, const std::string&) -> base::Result<uint32_t> {
        if (readable) return ::getuid() + 1;
        return base::fail("no socket");
      });
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get("/studio", upgrade).status, 403);
        EXPECT_EQ(get("/proxy", tokenless).status, mode == localapi::AuthMode::Required ? 401 : 403);
      }
      EXPECT_TRUE(client());
    }
    EXPECT_EQ(hub->StatusSnapshot()["ready_count"], 0);
  }
  EXPECT_EQ(log.count("refused /studio connection from "), 3u * 2) << log.text();
  EXPECT_EQ(log.count("refused /proxy connection from "), 2u * 2) << log.text();
  EXPECT_EQ(log.count(": peer owner could not be read"), 3u + 2);
  EXPECT_EQ(log.count("Legacy unauthenticated /proxy client accepted"), 0u);

  // This account still gets in without the token where the mode allows it.
  setPeerUIDLookupForTesting(nullptr);
  for (auto mode : {localapi::AuthMode::Observe, localapi::AuthMode::Disabled}) {
    SCOPED_TRACE(localapi::authModeName(mode));
    start(mode);
    EXPECT_TRUE(client("kavrino.v1"));
    StudioTwin studio(hub->Port(), {"echo"});
    EXPECT_TRUE(eventually([&] { return hub->StatusSnapshot()["ready_count"] == 1; }));
  }
  EXPECT_EQ(log.count("Legacy unauthenticated /proxy client accepted in observe mode"), 1u);
}

TEST_F(HubTest, ShutdownEndsPendingCallsByTheDeadline) {
  auto studio = readyStudio();
  studio->onCall = [](const Json&, const std::string&) { return std::string(); };  // never answers
  auto c = client();
  std::promise<Json> answer;
  std::thread caller([&] {
    ASSERT_TRUE(c->writeText(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", 5s));
    auto r = c->readWithin(10s);
    answer.set_value(r ? Json::parse(*r) : Json());
  });
  studio->calls.receive();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub->Shutdown(base::Context::withTimeout(base::Context::background(), 5s)));
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto got = answer.get_future().get();
  // The reply may or may not make it out before the socket closes; it is never a success.
  if (!got.is_null()) {
    EXPECT_EQ(got["error"]["message"], "forwarding failed: studio connection closed while waiting for tools/call");
  }
  EXPECT_EQ(hub->StatusSnapshot()["connection_count"], 0);
}

TEST(HubListen, LoopbackOnly) {
  auto auth = std::make_shared<const localapi::Authenticator>(kToken, localapi::AuthMode::Required);
  auto away = Proxy::New("192.0.2.7:0", auth)->Start();
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(), "studio MCP proxy listens only on loopback addresses, not \"192.0.2.7:0\"");
  auto named = Proxy::New("localhost:0", auth);
  ASSERT_TRUE(named->Start());
  EXPECT_NE(named->Port(), "0");
  EXPECT_TRUE(named->Shutdown(base::Context::withTimeout(base::Context::background(), 5s)));
  // A held port is the listen error itself, so the caller can tell it apart.
  auto first = Proxy::New("127.0.0.1:0", auth);
  ASSERT_TRUE(first->Start());
  auto busy = Proxy::New("127.0.0.1:" + first->Port(), auth)->Start();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().sysErrno(), EADDRINUSE);
  EXPECT_TRUE(first->Shutdown(base::Context::withTimeout(base::Context::background(), 5s)));
}

TEST(StudioRecords, InsertAssetNamesAndTimeouts) {
  for (auto [name, want] : std::vector<std::pair<std::string, bool>>{{"insert_asset", true},
                                                                     {"  mcp__kavrino__insert_asset ", true},
                                                                     {"x__insert_asset", true},
                                                                     {"insert_asset_now", false},
                                                                     {"search_asset", false}}) {
    EXPECT_EQ(IsInsertAssetTool(name), want) << name;
  }
  base::Error timeout("timeout waiting for response to tools/call");
  EXPECT_TRUE(IsToolTimeout(&timeout));
  base::Error wrapped = base::wrap(base::Error("read", "timeout"), "exchange");
  EXPECT_TRUE(IsToolTimeout(&wrapped));
  base::Error other("connection refused");
  EXPECT_FALSE(IsToolTimeout(&other));
  EXPECT_FALSE(IsToolTimeout(nullptr));
}

// A Studio's frames are read whatever bytes they hold: a name the hub does not use is never
// decoded, and bytes that would grow threefold when repaired are refused past the budget.
TEST(StudioRecords, FramesOfAnyBytesStayWithinTheirBudget) {
  const std::string tail = R"(":1,"type":"json_rpc","id":"a","result":{"ok":true}})";
  auto plain = parseStudioFrame("{\"" + std::string(1 << 20, 'n') + tail);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->id, R"("a")");
  EXPECT_EQ(plain->result, R"({"ok":true})");
  // A few invalid bytes are repaired as parseJson repairs them.
  auto fewInvalid = parseStudioFrame("{\"" + std::string(1000, '\xFF') + std::string(1 << 20, 'n') + tail);
  ASSERT_TRUE(fewInvalid) << fewInvalid.error().text();
  EXPECT_EQ(fewInvalid->type, "json_rpc");
  // A frame that is mostly invalid bytes would need more than twice its size repaired.
  auto invalid = parseStudioFrame("{\"" + std::string(20 << 20, '\xFF') + tail);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().hasKind("too_large")) << invalid.error().text();
  EXPECT_EQ(topLevelMembers("{\"" + std::string(20 << 20, '\xFF') + tail, {"id", "type"}),
            (std::vector<std::string_view>{R"("a")", R"("json_rpc")"}));

  // A tool list of many small tools is refused past its budget (its index fits the 16 MiB
  // a small text may take; a record for each of its tools does not); an ordinary one is read.
  std::string many = R"({"tools":[null)";
  for (int i = 0; i < 200000; ++i) many += ",null";
  auto refused = parseToolsListResult(many + "]}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().hasKind("too_large")) << refused.error().text();
  auto tools = parseToolsListResult(
      R"({"tools":[{"name":"a","inputSchema":{"type": "object"},"description":"d"},null],"other":[1]})");
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[0].description, "d");
  EXPECT_EQ((*tools)[0].inputSchema, R"({"type":"object"})");
  EXPECT_EQ(parseToolsListResult(R"({"tools":[{"name":1}]})").error().text(), "json: cannot unmarshal number into ToolDef.name");
}

TEST(StudioRecords, ToolCallParamsForStudio) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"name":"t"})", R"({"_meta":{"client_name":"kavrino-ruroz"},"name":"t"})"},
      {R"({"name":"t","_meta":{"client_name":"  ","x":1}})", R"({"_meta":{"client_name":"kavrino-ruroz","x":1},"name":"t"})"},
      {R"({"name":"t","arguments":{"studio_id":"s","b":[1, 2]},"z":true})",
       R"({"_meta":{"client_name":"kavrino-ruroz"},"arguments":{"b":[1,2]},"name":"t","z":true})"},
      {"null", "ERR:invalid Studio tool call params"},
      {R"({"name":"t","arguments":[1]})", "ERR:invalid Studio tool arguments: "},
      {R"({"name":"t","_meta":3})", "ERR:invalid Studio tool call metadata: "},
  };
  for (const auto& tc : cases) {
    auto got = prepareStudioToolCallParams(tc.in);
    std::string text = got ? *got : "ERR:" + got.error().text();
    if (tc.want.starts_with("ERR:")) {
      EXPECT_TRUE(text.starts_with(tc.want)) << tc.in << " -> " << text;
    } else {
      EXPECT_EQ(text, tc.want) << tc.in;
    }
  }
}

TEST(Builtins, InputTranslations) {
  struct Case {
    std::string tool;
    std::string args;
    std::string want;  // Studio arguments, or "ERR:" and the text
  } cases[] = {
      {"kavrino_mouse_click", R"({"buttonInstance":" A.B "})",
       R"({"actions":[{"action":"mouseButtonClick","instance_path":"A.B","mouse_button":"left"}],"datamodel_type":"Client"})"},
      {"kavrino_mouse_click", R"({"button_instance":"A","click_type":"down"})",
       R"(ERR:Studio only exposes full mouse click events right now; click_type="Down" is not supported)"},
      {"kavrino_mouse_click", R"({"button_instance":"A","click_type":"double"})", R"(ERR:invalid click_type "Double")"},
      {"kavrino_mouse_click", R"({"click_type":"double"})", "ERR:button_instance is required"},
      {"kavrino_mouse_scroll", R"({"instance_path":"F","direction":"UP"})",
       R"({"actions":[{"action":"scrollUp","instance_path":"F"}],"datamodel_type":"Client"})"},
      {"kavrino_mouse_scroll", R"({"scrolling_frame":"F","direction":"left"})", R"(ERR:invalid direction "Left")"},
      {"kavrino_keyboard_input", R"({"key_code":"E","key_type":"down","instancePath":"T"})",
       R"({"actions":[{"action":"keyDown","instance_path":"T","key_code":"E"}],"datamodel_type":"Client"})"},
      {"kavrino_keyboard_input", R"({"key_code":5})", "ERR:key_code is required"},
      {"kavrino_keyboard_type", R"({"textBox":"T","textInputs":"hi"})",
       R"({"actions":[{"action":"textInput","instance_path":"T","text_inputs":"hi"}],"datamodel_type":"Client"})"},
      {"kavrino_keyboard_type", R"({"text":"hi"})", "ERR:text_box is required"},
      {"kavrino_keyboard_type", R"({"text_box":"T"})", "ERR:text is required"},
  };
  for (const auto& tc : cases) {
    auto got = translateBuiltinInput(tc.tool, Json::parse(tc.args));
    EXPECT_EQ(got ? *got : "ERR:" + got.error().text(), tc.want) << tc.tool << " " << tc.args;
  }
}

TEST_F(HubTest, MissingStudioInputToolNamesWhatStudioOffers) {
  auto studio = readyStudio({"echo", "run_code"});
  studio->onCall = [&](const Json& f, const std::string&) {
    return studio->reply(f["id"], R"("error":{"code":-32602,"message":"Tool not found: user_keyboard_input"})");
  };
  auto got = hub->handleBuiltinTool("kavrino_keyboard_type", R"({"text_box":"T","text":"x"})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("Tool user_keyboard_input was not exposed by the Built in Roblox Studio MCP server."));
  EXPECT_NE(got.error().text().find("currently exposes: echo, run_code. Try updating"), std::string::npos);
  EXPECT_EQ(hub->builtinTools().size(), 2u);  // no input tools offered: none listed
}

// A saved screenshot is readable by this user only: its folder 0700, the file 0600, both
// this user's.
void expectPrivateScreenshot(const std::string& path) {
  struct stat folder {}, file {};
  ASSERT_EQ(::lstat(base::dirName(path).c_str(), &folder), 0) << path;
  ASSERT_EQ(::lstat(path.c_str(), &file), 0) << path;
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u) << path;
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u) << path;
  EXPECT_EQ(file.st_uid, ::geteuid());
}

TEST(Screenshot, SavesThePixelsAsPNG) {
  TempDir tmp;
  base::env::set("TMPDIR", tmp.path());
  std::string pixels = {'\xff', 0, 0, '\xff', 0, '\xff', 0, '\x80', 0, 0, '\xff', '\xff', 1, 2, 3, 4};
  auto got = handleBuiltinScreenshot(Json{{"filename", "shots\\frame?.PNG"}, {"width", 2}, {"height", 2},
                                          {"data", base::base64Encode(pixels)}}.dump());
  ASSERT_TRUE(got) << got.error().text();
  std::string text = Json::parse(*got)["content"][0]["text"];
  std::string prefix = "Screenshot captured, saved at ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  std::string path = text.substr(prefix.size());
  EXPECT_TRUE(path.starts_with(tmp.path() + "/kavrino-run-"));
  EXPECT_TRUE(path.ends_with("/frame_.PNG")) << path;
  expectPrivateScreenshot(path);
  auto file = base::readFile(path);
  ASSERT_TRUE(file);
  auto decoded = base::image::decodeBounded(*file, 2);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(std::string(decoded->pixels.begin(), decoded->pixels.end()), pixels);
}

// In a shared temporary folder (sticky and open to all, as /tmp is), another account made
// the folder a screenshot of this second used to go to first, with a fifo it reads at one
// file's name and a picture of its own at another's. Each call answers, its picture goes to
// a private folder of this user elsewhere, nothing reaches the fifo and the planted picture
// stays as it was.
TEST(Screenshot, FoldersAnotherAccountMadeFirstAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  constexpr uid_t kOther = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  base::env::set("TMPDIR", tmp.path());
  base::ManualClock clock;  // the second the names are made of stands still
  base::setClockForTesting(&clock);
  struct RealClockAgain {
    ~RealClockAgain() { base::setClockForTesting(nullptr); }
  } realClockAgain;
  auto now = std::chrono::system_clock::to_time_t(clock.wallNow());
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string squatted = tmp.path() + fmt::format("/kavrino-run-{:%Y%m%d-%H%M%S}-000", local);
  ASSERT_EQ(::mkdir(squatted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
  const std::string fifo = squatted + "/fifo.png";
  const std::string planted = squatted + "/planted.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_TRUE(base::atomicWriteFile(planted, "FOREIGN BYTES"));
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  for (const auto& p : {squatted, fifo, planted}) ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::string pixels(4 * 3 * 4, '\x5a');
  for (const char* name : {"fifo", "planted"}) {
    SCOPED_TRACE(name);
    auto got = handleBuiltinScreenshot(
        Json{{"filename", name}, {"width", 4}, {"height", 3}, {"data", base::base64Encode(pixels)}}.dump());
    ASSERT_TRUE(got) << got.error().text();
    std::string text = Json::parse(*got)["content"][0]["text"];
    std::string path = text.substr(text.find(tmp.path()));
    // Reading the fifo would wait for a writer forever.
    ASSERT_FALSE(path.starts_with(squatted + "/")) << path;
    expectPrivateScreenshot(path);
    auto decoded = base::image::decodeBounded(base::readFile(path).value_or(""), 4);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(std::string(decoded->pixels.begin(), decoded->pixels.end()), pixels);
  }
  char leaked[64];
  EXPECT_LE(::read(reader, leaked, sizeof leaked), 0) << "the picture went through the other account's fifo";
  ::close(reader);
  EXPECT_EQ(base::readFile(planted).value_or(""), "FOREIGN BYTES");
}

// A screenshot message as an agent's MCP client sends it, with the base64 spliced in as
// written (escapes included).
std::string screenshotCall(int id, int width, int height, const std::string& jsonData) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"kavrino_screenshot",)"
                     R"("arguments":{{"filename":"shot{}","width":{},"height":{},"data":"{}"}}}}}})",
                     id, id, width, height, jsonData);
}

// Through the hub's message handling, every way the pixels may be written gives them back
// out of the PNG byte for byte: rows of any length, padded or not, and base64 with line
// breaks or escaped characters in it (decoded whole rather than where it lies).
TEST_F(HubTest, ScreenshotPixelsComeBackOutOfThePNG) {
  TempDir tmp;
  base::env::set("TMPDIR", tmp.path());
  std::mt19937 rng(5);
  using Writing = std::function<std::string(std::string)>;
  const std::pair<const char*, Writing> writings[] = {
      {"padded", [](std::string b) { return b; }},
      {"unpadded", [](std::string b) { return b.substr(0, b.find('=')); }},
      {"line breaks", [](std::string b) {
         for (size_t at = 76; at < b.size(); at += 80) b.insert(at, "\\r\\n");
         return b;
       }},
      {"escaped slashes", [](std::string b) {
         std::string out;
         for (char c : b) out += c == '/' ? std::string("\\/") : std::string(1, c);
         return out;
       }},
  };
  int id = 0;
  for (auto [width, height] : {std::pair{1, 1}, {2, 2}, {5, 3}, {33, 17}, {64, 40}}) {
    std::string pixels(static_cast<size_t>(width * height * 4), '\0');
    for (size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<char>(i % 7 == 0 ? rng() : (i / 4 % static_cast<size_t>(width)) * 9 + i % 4 * 40);
    }
    for (const auto& [how, write] : writings) {
      SCOPED_TRACE(fmt::format("{}x{} {}", width, height, how));
      auto reply = hub->handleProxyPayloadFrom(screenshotCall(++id, width, height, write(base::base64Encode(pixels))));
      ASSERT_TRUE(reply);
      Json answer = Json::parse(*reply);
      ASSERT_TRUE(answer.contains("result")) << *reply;
      std::string text = answer["result"]["content"][0]["text"];
      const std::string path = text.substr(text.find(tmp.path()));
      EXPECT_TRUE(path.ends_with(fmt::format("/shot{}.png", id))) << path;
      auto file = base::readFile(path);
      ASSERT_TRUE(file);
      auto decoded = base::image::decodeBounded(*file, 64);
      ASSERT_TRUE(decoded) << decoded.error().text();
      ASSERT_EQ(decoded->width, width);
      EXPECT_EQ(std::string(decoded->pixels.begin(), decoded->pixels.end()), pixels);
    }
  }
}

// Faults in the pixels are refused with the decoder's exact words wherever they lie,
// also deep inside a large text read in place, and nothing is saved for them.
TEST_F(HubTest, MalformedScreenshotPixelsAreRefused) {
  TempDir tmp;
  base::env::set("TMPDIR", tmp.path());
  std::string large = base::base64Encode(std::string(64 * 64 * 4, 'x'));
  large[10000] = '!';
  std::string longer = base::base64Encode(std::string(64 * 64 * 4 + 3, 'x'));
  const struct {
    int width, height;
    std::string data, error;
  } cases[] = {
      {64, 64, large, "invalid screenshot data: illegal base64 data at input byte 10000"},
      {1, 1, "AAAAAB==", "invalid screenshot data: illegal base64 data at input byte 8"},  // bits left over
      {1, 1, "AAAAA", "invalid screenshot data: illegal base64 data at input byte 5"},     // cut inside a group
      {1, 1, "AA==AAAA", "invalid screenshot data: illegal base64 data at input byte 4"},
      {1, 1, "AAAAAA=", "invalid screenshot data: illegal base64 data at input byte 7"},
      {2, 2, base::base64Encode(std::string(12, 'x')), "invalid screenshot buffer size: got 12 bytes, expected 16"},
      {64, 64, longer, "invalid screenshot buffer size: got 16387 bytes, expected 16384"},
      {64, 64, "", "data is required"},
  };
  int id = 100;
  for (const auto& c : cases) {
    auto reply = hub->handleProxyPayloadFrom(screenshotCall(++id, c.width, c.height, c.data));
    ASSERT_TRUE(reply);
    Json answer = Json::parse(*reply);
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["error"]["code"], -32000) << *reply;
    EXPECT_EQ(answer["error"]["message"], c.error) << c.data.substr(0, 16);
  }
  // A message cut short is no JSON: not answered, and the hub reads the next one.
  std::string whole = screenshotCall(1, 64, 64, large);
  EXPECT_FALSE(hub->handleProxyPayloadFrom(std::string_view(whole).substr(0, whole.size() / 2)));
  EXPECT_TRUE(hub->handleProxyPayloadFrom(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 0u);
}

TEST(Screenshot, ArgumentErrors) {
  TempDir tmp;
  base::env::set("TMPDIR", tmp.path());
  std::string px15 = base::base64Encode(std::string(15, 'x'));
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"filename":"..","width":1,"height":1,"data":"AAAA"})", "filename is required"},
      {R"({"filename":"a","width":0,"height":1,"data":"AAAA"})", "width and height must be positive"},
      {R"({"filename":"a","width":1,"height":1,"data":"  "})", "data is required"},
      {R"({"filename":"a","width":1,"height":1,"data":"!!!!"})", "invalid screenshot data: "},
      {R"({"filename":"a","width":"1","height":1,"data":"AAAA"})", "invalid screenshot arguments: "},
      {R"({"filename":"a","width":2,"height":2,"data":")" + px15 + "\"}", "invalid screenshot buffer size: got 15 bytes, expected 16"},
      // The product overflows 64 bits; the expected size is still exact.
      {R"({"filename":"a","width":9223372036854775807,"height":4,"data":"AAAA"})",
       "invalid screenshot buffer size: got 3 bytes, expected 147573952589676412912"},
  };
  for (const auto& tc : cases) {
    auto got = handleBuiltinScreenshot(tc.args);
    ASSERT_FALSE(got) << tc.args;
    EXPECT_TRUE(got.error().text().starts_with(tc.want)) << tc.args << " -> " << got.error().text();
  }
  // Unpadded base64 is accepted; nothing was written for the refused calls.
  EXPECT_TRUE(handleBuiltinScreenshot(R"({"filename":"ok","width":1,"height":1,"data":"AAAAAA"})"));
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kavrino::studiomcp
