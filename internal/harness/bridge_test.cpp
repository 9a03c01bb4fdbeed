/*
 * Runs the harness route end to end in one process: a loopback HTTP server calls the handler,
 * while a fake desktop catches outgoing commands through the send hook and feeds answers back as
 * WebSocket frames. In the round trip one thread posts and waits, and the test's own thread reads
 * the random id from the captured command and answers under it. The send hook and the wait
 * override are shared by the whole process, so whoever sets them must reset them before the next
 * test. The rules for time-outs, budgets and addresses are checked by direct calls.
 */
#include "internal/harness/bridge.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/sync.h"
#include "internal/harness/records.h"
#include "internal/harness/testing_support.h"
#include "internal/localapi/request_auth.h"

namespace kavrino::harness {
namespace bridge_test {

using base::Json;
using testing_support::LoopbackServer;
using testing_support::ScopedTmpdir;
using testing_support::TempFolder;

constexpr const char* kToken = "test-token";

// The route behind a stand-in for the security layer: the token header decides.
void serveExecute(base::net::ResponseWriter& w, base::net::Request& r) {
  bool authenticated = r.headers.get("X-Kavrino-Local-Token") == kToken;
  // The token's result is only recorded here and the request goes on either way, with the mode set
  // to Observe. A 401 in the refusal table therefore comes from HandleExecute itself.
  r.setValue<localapi::localAPIRequestAuth>(
      &localapi::localAPIAuthContextKey,
      std::make_shared<const localapi::localAPIRequestAuth>(localapi::localAPIRequestAuth{authenticated, localapi::AuthMode::Observe}));
  HandleExecute(w, r);
}

// The desktop application: records what the server sends it and answers through the
// bridge as a WebSocket frame would.
class FakeDesktop {
 public:
  FakeDesktop() {
    setDesktopSendHook([this](std::string_view m) {
      sent.trySend(std::string(m));
      return base::Status();
    });
  }
  // Both settings outlive the object unless cleared, and the hook holds a pointer to it. Declare
  // the desktop before the server, as the tests here do, so that the server is destroyed first.
  ~FakeDesktop() {
    setDesktopSendHook(nullptr);
    setExecuteWaitForTesting(std::nullopt);
  }
  // Waits up to ten seconds for a command. A time-out records a failure without ending the test
  // and yields null JSON.
  Json nextRequest() {
    auto m = sent.receiveFor(std::chrono::seconds(10));
    EXPECT_TRUE(m);
    return m ? *base::parseJson(*m) : Json();
  }
  bool frame(const Json& j) {
    // The result says only whether the bridge took the frame. A file request is answered later
    // from a pool task through this callback, so its reply has to be awaited with nextReply.
    return HandleWebSocketMessage(base::dumpJson(j), [this](std::string_view b) {
      replies.trySend(std::string(b));
      return base::Status();
    });
  }
  Json nextReply() {
    auto m = replies.receiveFor(std::chrono::seconds(10));
    EXPECT_TRUE(m);
    return m ? *base::parseJson(*m) : Json();
  }

  base::Channel<std::string> sent{16};
  base::Channel<std::string> replies{16};
};

struct Answer {
  int status = 0;
  std::string body;
};

// Headers given by a caller replace the default ones instead of adding to them, so a case that
// needs the token and another header must list both.
Answer post(const LoopbackServer& server, std::string body, std::vector<std::pair<std::string, std::string>> headers = {
                                                                {"X-Kavrino-Local-Token", kToken}},
            std::string method = "POST") {
  base::net::ClientRequest req;
  req.method = std::move(method);
  req.url = server.url() + "/harness/execute";
  for (auto& [k, v] : headers) req.headers.set(k, v);
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(20);
  auto res = base::net::fetch(req);
  EXPECT_TRUE(res) << (res ? "" : res.error().text());
  return res ? Answer{res->status, res->body} : Answer{};
}

// The records read from another process are built within twice their text: a body dense
// with small values is refused as too large instead of becoming a tree many times its
// size, and a message's long member names are checked without being held.
TEST(HarnessRecords, ReadWithinTheirSize) {
  // Two bytes of text, ",0", become a whole JSON value in memory, so about 9 MiB of them would
  // build a tree far beyond twice the text. Both decoders must refuse it.
  std::string dense = R"({"command":"ls","x":[0)";
  while (dense.size() < (9u << 20)) dense += ",0";
  dense += "]}";
  for (auto decoded : {decodeExecuteRequest(dense).error(), decodeExecuteResponse(dense).error()}) {
    EXPECT_TRUE(decoded.hasKind("too_large")) << decoded.text();
  }
  // The same 9 MiB as one string needs little more than its own length once decoded, so text
  // length alone must not cause a refusal.
  auto request = decodeExecuteRequest(R"({"command":"ls","x":")" + std::string(9u << 20, 'x') + R"("})");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->Command, "ls");

  auto message = decodeWSMessage(R"({")" + std::string(1 << 20, 'n') + R"(":1,"type":"kavrino_harness_response"})");
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->Type, "kavrino_harness_response");
}

TEST(HarnessBridge, TimeoutAndOutputBudgetRules) {
  struct Case {
    int64_t timeout, yield, want;
  };
  // A positive time-out wins over the yield time, as in 5000 against 200000; with zero or less the
  // yield time counts, so -5 and 2500 give 2500. With neither, 30000 is used. The result is kept
  // within 1000 and 120000: 500 rises and 999999 falls.
  for (const auto& c : std::vector<Case>{{500, 0, 1000},
                                         {0, 200000, 120000},
                                         {0, 0, 30000},
                                         {-5, 2500, 2500},
                                         {5000, 200000, 5000},
                                         {999999, 0, 120000}}) {
    EXPECT_EQ(effectiveTimeoutMS(c.timeout, c.yield), c.want) << c.timeout << " " << c.yield;
  }
  struct Budget {
    int64_t bytes, tokens, want;
  };
  // A positive byte count wins over tokens, which count as four bytes each: 100 tokens give 400.
  // Neither gives 1 MiB, and 4 MiB is the ceiling. INT64_MAX tokens would overflow if multiplied
  // by four, yet must still end at the ceiling.
  for (const auto& c : std::vector<Budget>{{0, 2000000, 4 * 1024 * 1024},
                                           {10, 500, 10},
                                           {0, 100, 400},
                                           {0, 0, 1024 * 1024},
                                           {1LL << 40, 0, 4 * 1024 * 1024},
                                           {0, INT64_MAX, 4 * 1024 * 1024}}) {
    EXPECT_EQ(effectiveOutputBytes(c.bytes, c.tokens), c.want) << c.bytes << " " << c.tokens;
  }
}

TEST(HarnessBridge, RefusalsHappenBeforeAnythingReachesTheDesktop) {
  FakeDesktop desktop;
  LoopbackServer server(serveExecute);
  struct Case {
    std::string name, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int wantStatus;
    std::string wantBody;
  };
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Kavrino-Local-Token", kToken}};
  // The origin row carries a good token, so its 403 can come only from the Origin header. The body
  // over 1 MiB is valid JSON of 1048576 + 14 bytes, refused for its length alone. A body of null
  // does parse, so it gets the message about the missing command instead of the one for broken
  // JSON.
  const Case cases[] = {
      // OPTIONS is answered before any check, even without the token.
      {"options", "OPTIONS", "", {}, 204, ""},
      {"get", "GET", "", token, 405, "method not allowed\n"},
      {"put", "PUT", "{}", token, 405, "method not allowed\n"},
      {"no token", "POST", R"({"command":"ls"})", {}, 401, "local authentication required\n"},
      {"wrong token", "POST", R"({"command":"ls"})", {{"X-Kavrino-Local-Token", "nope"}}, 401,
       "local authentication required\n"},
      {"origin", "POST", R"({"command":"ls"})", {{"X-Kavrino-Local-Token", kToken}, {"Origin", "https://app.kavrino.com"}},
       403, "browser access forbidden\n"},
      {"not json", "POST", "{", token, 400, "invalid request\n"},
      {"number as text", "POST", R"({"command":"ls","timeout_ms":"5"})", token, 400, "invalid request\n"},
      {"over 1 MiB", "POST", R"({"command":")" + std::string(1024 * 1024, 'x') + R"("})", token, 400, "invalid request\n"},
      {"blank command", "POST", R"({"command":"  ","cwd":"/x"})", token, 400, "command is required\n"},
      {"empty body", "POST", "null", token, 400, "command is required\n"},
  };
  for (const auto& c : cases) {
    auto got = post(server, c.body, c.headers, c.method);
    EXPECT_EQ(got.status, c.wantStatus) << c.name;
    EXPECT_EQ(got.body, c.wantBody) << c.name;
  }
  EXPECT_FALSE(desktop.sent.tryReceive());
}

TEST(HarnessBridge, OnlyLoopbackCallers) {
  struct Case {
    std::string remote;
    bool want;
  };
  // The port may be absent, but the address must be a literal one: the name localhost is refused,
  // and so is an empty address.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:5555", true},
                                         {"127.8.9.10:1", true},
                                         {"[::1]:5555", true},
                                         {"[::ffff:127.0.0.1]:80", true},
                                         {"::1", true},
                                         {"127.0.0.1", true},
                                         {"192.168.1.4:5555", false},
                                         {"[2001:db8::1]:80", false},
                                         {"localhost:80", false},
                                         {"", false}}) {
    base::net::Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(isLoopbackRequest(r), c.want) << c.remote;
  }
}

TEST(HarnessBridge, WithoutADesktopTheCommandFailsWithExitCodeOne) {
  LoopbackServer server(serveExecute);
  setDesktopSendHook(nullptr);
  auto got = post(server, R"({"command":"ls"})");
  // A command that cannot be sent is still HTTP 200, since the request was well formed; the
  // failure travels in the body as exit code 1.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"stderr":"harness desktop bridge is not wired","exit_code":1,"error":"harness desktop bridge is not wired"})"
            "\n");

  setDesktopSendHook([](std::string_view) { return base::Status(base::fail("no active WebSocket connection")); });
  got = post(server, R"({"cmd":"ls"})");
  EXPECT_EQ(*base::parseJson(got.body), Json::parse(R"({"stderr":"no active WebSocket connection","exit_code":1,
                                                       "error":"no active WebSocket connection"})"));
  setDesktopSendHook(nullptr);
}

TEST(HarnessBridge, CommandRoundTripWithFileRequests) {
  TempFolder tmp;
  ScopedTmpdir scoped(tmp.path());
  // Requested below as "/tmp/seen.txt". This needs no file of that name in the system's own
  // "/tmp", which would win over this one.
  tmp.write("seen.txt", "from disk");
  FakeDesktop desktop;
  LoopbackServer server(serveExecute);

  // The post does not return until the command is answered, and this thread has to play the
  // desktop meanwhile.
  auto answer = std::async(std::launch::async, [&] {
    return post(server, R"({"cmd":"echo hi","cwd":"/tmp","timeout_ms":500,"max_output_bytes":10,"max_output_tokens":99})");
  });
  Json req = desktop.nextRequest();
  std::string id = req["request_id"];
  EXPECT_EQ(id.size(), 36u);
  // The command leaves in its final form: "/tmp" has become the temporary folder, 500 ms has been
  // raised to 1000, and the 10 bytes have won over 99 tokens, which would have given 396.
  EXPECT_EQ(req, Json({{"type", "kavrino_harness_request"},
                       {"request_id", id},
                       {"command", "echo hi"},
                       {"workdir", tmp.path()},
                       {"timeout_ms", 1000},
                       {"max_output_bytes", 10}}));

  // A file request of the running command, its id padded with blanks.
  EXPECT_TRUE(desktop.frame({{"type", "kavrino_harness_fs_request"},
                             {"request_id", " " + id + " "},
                             {"fs_request_id", "f1"},
                             {"operation", "read_file"},
                             {"path", "/tmp/seen.txt"},
                             {"workdir", "/tmp"}}));
  Json reply = desktop.nextReply();
  EXPECT_EQ(reply["fs_request_id"], "f1");
  EXPECT_EQ(reply["content"], "from disk");
  EXPECT_EQ(reply["path"], tmp.path() + "/seen.txt");

  EXPECT_TRUE(desktop.frame({{"type", "kavrino_harness_response"},
                             {"request_id", id},
                             {"stdout", "hi\n"},
                             {"exit_code", 0},
                             {"duration_ms", 12}}));
  // A second answer for the same command changes nothing.
  EXPECT_TRUE(desktop.frame({{"type", "kavrino_harness_response"}, {"request_id", id}, {"stdout", "again"}}));
  // Output of "hi" and not "again" shows that the first answer won. The exit code is written even
  // when it is zero.
  auto got = answer.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"type":"kavrino_harness_response","request_id":")" + id +
                          R"(","stdout":"hi\n","exit_code":0,"duration_ms":12})"
                          "\n");

  // Once answered, the command no longer exists for file requests.
  EXPECT_FALSE(isPendingKavrinoHarnessRequest(id));
  EXPECT_TRUE(desktop.frame({{"type", "kavrino_harness_fs_request"},
                             {"request_id", id},
                             {"fs_request_id", "f2"},
                             {"operation", "write_file"},
                             {"path", "/tmp/late.txt"},
                             {"content", "x"}}));
  reply = desktop.nextReply();
  // The path comes back as it was sent, unlike the resolved one in the first reply: the refusal
  // happens before any path is resolved or file touched.
  EXPECT_EQ(reply, Json({{"type", "kavrino_harness_fs_response"},
                         {"request_id", id},
                         {"fs_request_id", "f2"},
                         {"operation", "write_file"},
                         {"path", "/tmp/late.txt"},
                         {"error", "no active harness request"}}));
  EXPECT_FALSE(tmp.read("late.txt"));
}

TEST(HarnessBridge, SilentDesktopTimesOutAndALateAnswerIsDropped) {
  FakeDesktop desktop;
  // Replaces a wait of 31 seconds, the default 30000 ms plus one second. It shortens only the
  // server's wait, so the command sent to the desktop still carries 30000.
  setExecuteWaitForTesting(std::chrono::milliseconds(100));
  LoopbackServer server(serveExecute);
  auto got = post(server, R"({"command":"sleep 100"})");
  Json req = desktop.nextRequest();
  EXPECT_EQ(req["timeout_ms"], 30000);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(*base::parseJson(got.body), Json({{"request_id", req["request_id"]},
                                              {"stderr", "context deadline exceeded"},
                                              {"exit_code", 124},
                                              {"error", "context deadline exceeded"},
                                              {"timed_out", true}}));
  // A late answer is still a harness frame, so it is taken and dropped here instead of going on to
  // the desktop's dispatch.
  EXPECT_TRUE(desktop.frame({{"type", "kavrino_harness_response"}, {"request_id", req["request_id"]}, {"stdout", "late"}}));
  EXPECT_FALSE(isPendingKavrinoHarnessRequest(req["request_id"].get<std::string>()));
}

TEST(HarnessBridge, OtherFramesGoOnToTheDesktopDispatch) {
  FakeDesktop desktop;
  // The first frame holds the harness type only as the text of another member, and the last has
  // the right type but an exit code that is not a number, so it does not decode.
  for (const char* frame : {R"({"type":"","prompt":"kavrino_harness_response"})", R"({"type":"stop","session_id":"c"})",
                            "not json", R"({"type":"kavrino_harness_response","exit_code":"zero"})"}) {
    EXPECT_FALSE(HandleWebSocketMessage(frame, [](std::string_view) { return base::Status(); })) << frame;
  }
  // A type spelled with an escape is still the harness's.
  EXPECT_TRUE(HandleWebSocketMessage(R"({"type":"kavrino\u005fharness_response","request_id":"nobody"})",
                                     [](std::string_view) { return base::Status(); }));
}

}  // namespace
}  // namespace kavrino::harness
