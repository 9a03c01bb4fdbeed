/*
 * Checks the server's routes and start-up checks mostly through real HTTP on loopback: a test
 * starts FakeHealth with the handler in question, fetches from its port, and compares status, body
 * or verdict. The message rewriting that the forwarder relies on is tested directly first. Much of
 * what is tested reads process-wide state, such as environment variables, hooks, the peer lookup,
 * the probe limit and the remembered identity. Tests that change such state put it back at their
 * end, because later tests in the same process would otherwise inherit it.
 */
#include "server/handlers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sync.h"
#include "server/hooks.h"
#include "server/port.h"
#include "server/local_api_security.h"
#include "base/env.h"
#include "internal/procidentity/procidentity.h"

namespace kavrino::server {
namespace handlers_test {

TEST(ForceForwardedMessageType, Table) {
  // Besides sorting and forcing the type, the rows pin that 1.50 keeps its digits instead of
  // becoming 1.5, that whitespace goes only outside strings ("v w" stays), and that the last of
  // two equal names wins.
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
  // A null body parses as JSON, so it is the object check and not the parser that must refuse it;
  // the exact text is pinned here.
  auto nullBody = forceForwardedMessageType("null", "t");
  ASSERT_FALSE(nullBody);
  EXPECT_EQ(nullBody.error().text(), "payload must be a JSON object");
  // Valid JSON of another kind, broken JSON and an object followed by a second one all fail, so
  // trailing data is not silently dropped.
  for (const char* bad : {"[1]", "\"s\"", "3", "true", "not json", "", "{\"a\":}", "{\"a\":1} {}"}) {
    EXPECT_FALSE(forceForwardedMessageType(bad, "t")) << bad;
  }
  // Invalid UTF-8 inside a string is replaced rather than refused.
  auto fixed = forceForwardedMessageType("{\"a\":\"\xff\"}", "t");
  // The byte FF can never occur in UTF-8; it comes out as EF BF BD, the encoding of the
  // replacement character U+FFFD.
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "{\"a\":\"\xEF\xBF\xBD\",\"type\":\"t\"}");
}

// A small server on a kernel port standing in for another copy of this server.
class FakeHealth {
 public:
  explicit FakeHealth(base::net::Handler h) {
    // Port 0 lets the kernel pick a free port. Listening happens here and not in the thread, so
    // port() is valid as soon as the constructor returns.
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this, h] { (void)server_->serve(h); });
  }
  ~FakeHealth() {
    // Closing comes first because it is what ends serve(); joining before it would wait for a
    // thread that has no reason to return.
    server_->close();
    thread_.join();
  }
  std::string port() const { return std::to_string(server_->port()); }

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

// A server that answers at once is judged by its answer alone: the probe gets a limit a loaded
// machine cannot outrun (the real one is checked by the slow server below).
class GenerousHealthProbe {
 public:
  GenerousHealthProbe() { setHealthProbeLimitForTesting(std::chrono::seconds(30)); }
  // Zero gives the probe its real limit back, which SlowServerIsNotHealthy needs whatever order
  // the tests run in.
  ~GenerousHealthProbe() { setHealthProbeLimitForTesting(std::chrono::milliseconds(0)); }
};

TEST(HealthyProbe, Table) {
  GenerousHealthProbe generous;
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  // Healthy takes three things together: status 200, exactly "healthy" in lower case, and ready
  // present and true. Extra members do no harm, and a 503 outweighs a good body.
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
    // The spaces around the port are deliberate: the probe has to trim them before it builds its
    // request.
    EXPECT_EQ(isExistingKavrinoServerHealthy(" " + fake.port() + " "), c.want) << c.body;
  }
  EXPECT_FALSE(isExistingKavrinoServerHealthy(""));
}

TEST(HealthyProbe, SlowServerIsNotHealthy) {
  // Declared before the server so that it is destroyed after it; the handler thread may still be
  // waiting on it while the server shuts down.
  base::OneShotEvent release;
  FakeHealth fake([&](base::net::ResponseWriter& w, base::net::Request&) {
    // The answer would be a healthy one, so only the probe's own time limit can make the result
    // false. That limit must therefore be shorter than these 3 seconds.
    release.waitFor(std::chrono::seconds(3));
    w.write(R"({"status":"healthy","ready":true})");
  });
  EXPECT_FALSE(isExistingKavrinoServerHealthy(fake.port()));
  // Lets the handler finish now, so that tearing down the server need not sit out the rest of the
  // wait.
  release.fire();
}

// A healthy answer on the port is reused only from this account's own server for this user
// data folder; the listener here is this process's, so its uid is ours.
TEST(ExistingServerCheck, ReusesOnlyThisAppForThisUserData) {
  GenerousHealthProbe generous;
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/existing-server-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto saved = base::env::lookup("KAVRINO_USERDATA");
  base::env::set("KAVRINO_USERDATA", dir);
  std::string ours = procidentity::UserDataHash(dir);
  auto body = [](const std::string& app, const std::string& hash) {
    return R"({"status":"healthy","ready":true,"identity":{"app":")" + app + R"(","role":"desktop","pid":1,"userdata_hash":")" +
           hash + R"("}})";
  };
  struct Case {
    std::string body;
    existingServerCheck::Verdict want;
  };
  // Reuse needs both the app name and this folder's hash. A healthy server with either one wrong
  // or with no identity is refused, while one that is not ready gives None even though its
  // identity matches.
  const Case cases[] = {
      {body("kavrino-ruroz", ours), existingServerCheck::Reuse},
      {body("kavrino-ruroz", "0123456789abcdef"), existingServerCheck::Refuse},
      {body("kavrino-ruroz", ""), existingServerCheck::Refuse},
      {body("imitation", ours), existingServerCheck::Refuse},
      {R"({"status":"healthy","ready":true})", existingServerCheck::Refuse},
      {R"({"status":"healthy","ready":false,"identity":{"app":"kavrino-ruroz","userdata_hash":")" + ours + R"("}})",
       existingServerCheck::None},
  };
  for (const auto& c : cases) {
    FakeHealth fake([&](base::net::ResponseWriter& w, base::net::Request&) { w.write(c.body); });
    auto got = checkExistingServer(fake.port());
    EXPECT_EQ(got.verdict, c.want) << c.body;
    if (c.want == existingServerCheck::Refuse) {
      EXPECT_NE(got.message.find("port " + fake.port() + " is held by uid " + std::to_string(::getuid())), std::string::npos)
          << got.message;
    }
  }
  // A variable that was not set before is removed rather than set to an empty value, since lookup
  // tells the two apart.
  if (saved) {
    base::env::set("KAVRINO_USERDATA", *saved);
  } else {
    base::env::unset("KAVRINO_USERDATA");
  }
  ::rmdir(dir.c_str());
}

// /health serves the identity taken at start-up: a later change of the user data setting or
// the folder's link does not change what the route reports, and the port chosen later does.
TEST(HealthRoute, ServesTheIdentityRememberedAtStartUp) {
  char tmpl[] = "/tmp/health-identity-XXXXXX";
  std::string top = ::mkdtemp(tmpl);
  std::string real = top + "/real", link = top + "/link";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto savedData = base::env::lookup("KAVRINO_USERDATA");
  auto savedPort = base::env::lookup("PORT");
  base::env::set("KAVRINO_USERDATA", link);
  base::env::set("PORT", "4321");
  // The snapshot is taken while the setting names the link; the change on the next line must then
  // have no effect on the replies.
  rememberServerIdentity();
  base::env::set("KAVRINO_USERDATA", top + "/elsewhere");

  FakeHealth server(handleHealth);
  // Asks the route anew on each call and returns a null value when the fetch or the parse fails.
  // It uses EXPECT because ASSERT can only leave a function that returns void.
  auto identity = [&] {
    base::net::ClientRequest req;
    req.url = "http://127.0.0.1:" + server.port() + "/health";
    auto resp = base::net::fetch(req);
    EXPECT_TRUE(resp && resp->status == 200);
    auto body = resp ? base::parseJson(resp->body) : base::Result<base::Json>(base::fail(base::Error("no answer")));
    return body ? (*body)["identity"] : base::Json();
  };
  auto first = identity();
  // The reply is put together as text: it must be what dumping it as one value gives.
  {
    base::net::ClientRequest req;
    req.url = "http://127.0.0.1:" + server.port() + "/health";
    auto resp = base::net::fetch(req);
    ASSERT_TRUE(resp && resp->status == 200);
    auto doc = base::parseJson(resp->body);
    ASSERT_TRUE(doc) << resp->body;
    // Dumping the parsed reply must give back the same bytes plus a newline, which catches wrong
    // escaping, stray spaces or a repeated member in the hand-built text.
    EXPECT_EQ(base::dumpJson(*doc) + "\n", resp->body);
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    // The comparison covers order as well as names, so adding, removing or moving a member of the
    // reply means changing this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "ready", "version", "local_auth_version", "local_auth_mode",
                                              "uptime_sec", "active_sessions", "studio", "executable_md5", "identity",
                                              "features"}));
    EXPECT_TRUE((*doc)["features"].is_array() && !(*doc)["features"].empty());
    EXPECT_TRUE((*doc)["studio"].is_object());
    EXPECT_EQ((*doc)["status"], "healthy");
    EXPECT_EQ((*doc)["ready"], true);
  }
  // The setting named the link, yet the hash is that of the folder behind it.
  EXPECT_EQ(first["userdata_hash"], procidentity::UserDataHash(real));
  EXPECT_EQ(first["port"], "4321");
  EXPECT_EQ(first["pid"], static_cast<int64_t>(::getpid()));

  base::env::set("PORT", "5432");
  // Remembering again replaces the whole snapshot, not just the port: the running server now also
  // reports the hash of the folder set in the meantime.
  rememberServerIdentity();
  auto chosen = identity();
  EXPECT_EQ(chosen["port"], "5432");
  EXPECT_EQ(chosen["userdata_hash"], procidentity::UserDataHash(top + "/elsewhere"));

  forgetServerIdentityForTesting();
  savedData ? base::env::set("KAVRINO_USERDATA", *savedData) : base::env::unset("KAVRINO_USERDATA");
  savedPort ? base::env::set("PORT", *savedPort) : base::env::unset("PORT");
  ::unlink(link.c_str());
  ::rmdir(real.c_str());
  ::rmdir(top.c_str());
}

// In the modes that admit clients without the token, a connection whose socket belongs to
// another account (or whose owner cannot be read) gets no further than required mode
// would let it; public routes and the token still work for it.
TEST(LocalAPISecurity, TokenlessModesStopAtTheAccountBoundary) {
  using localapi::AuthMode;
  const std::string token(64, 'a');
  // self + 1 serves as the other account. It need not exist, because the owner lookup is replaced
  // below.
  const uint32_t self = static_cast<uint32_t>(::getuid());
  struct Case {
    AuthMode mode;
    std::optional<uint32_t> peer;  // nullopt: the owner cannot be read
    std::string path;
    bool withToken;
    int want;
  };
  // Without a token, another or unknown owner gets 403 in the open modes, but 401 in Required
  // mode, where the missing token decides. The last two rows show paths that want the token even
  // from this account in an open mode.
  const Case cases[] = {
      {AuthMode::Observe, self + 1, "/x", false, 403},
      {AuthMode::Observe, std::nullopt, "/x", false, 403},
      {AuthMode::Observe, self, "/x", false, 200},
      {AuthMode::Observe, self + 1, "/x", true, 200},
      {AuthMode::Observe, self + 1, "/health", false, 200},
      {AuthMode::Disabled, self + 1, "/x", false, 403},
      {AuthMode::Disabled, self, "/x", false, 200},
      {AuthMode::Required, self + 1, "/x", false, 401},
      {AuthMode::Disabled, self, "/rollback", false, 401},
      {AuthMode::Observe, self, "/setup/codex-account/status", false, 401},
  };
  auto saved = peerUIDLookup();
  for (const auto& c : cases) {
    // Replaces the socket owner lookup with the row's answer, so that other accounts can be played
    // without a second user; a row with no peer makes the lookup fail.
    peerUIDLookup() = [&](const std::string&, const std::string&) -> base::Result<uint32_t> {
      if (c.peer) return *c.peer;
      return base::fail("no socket");
    };
    localAPISecurity security("", std::make_shared<const localapi::Authenticator>(token, c.mode));
    FakeHealth fake(security.handler([](base::net::ResponseWriter& w, base::net::Request&) { w.write("passed"); }));
    // The port is known only once the listener is up, so the security object is built without it
    // and told here, before the first request.
    security.setPort(fake.port());
    base::net::ClientRequest req;
    req.url = "http://127.0.0.1:" + fake.port() + c.path;
    if (c.withToken) req.headers.set("X-Kavrino-Local-Token", token);
    auto resp = base::net::fetch(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.want) << localapi::authModeName(c.mode) << " " << c.path << " peer "
                                    << (c.peer ? std::to_string(*c.peer) : "unknown");
  }
  peerUIDLookup() = saved;
}

TEST(Forwarder, AnswersOkAndPushesTheForcedBody) {
  std::vector<std::string> pushed;
  auto saved = hooks().safeWriteToActiveWS;
  // Stands in for the desktop connection and records each message. The string_view is copied, as
  // the text it points to need not outlive the call.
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
  // The sender's own type "other" is overwritten by the one the route was created with, and the
  // members come out sorted.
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
  // Still only the first message: neither the refused body nor the refused method reached the
  // desktop hook.
  EXPECT_EQ(pushed.size(), 1u);

  // With nobody to deliver to, the poster learns it.
  hooks().safeWriteToActiveWS = [](std::string_view) -> base::Status { return base::fail("no active WebSocket connection"); };
  req.method = "POST";
  // An empty object is a valid body, so the request gets as far as the hook and the 503 comes from
  // the failed delivery, with the hook's error text in the reply.
  req.body = "{}";
  resp = base::net::fetch(req);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "{\"success\":false,\"error\":\"no active WebSocket connection\"}\n");
  hooks().safeWriteToActiveWS = saved;
}

}  // namespace
}  // namespace kavrino::server
