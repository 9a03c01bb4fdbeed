/*
 * Runs the codex turn proxy over real loopback sockets and checks what comes out at each end.
 * Gateway stands in for the upstream: its server thread reads a request's whole body, records it
 * under a mutex and then calls the answer function the test has set. TurnProxyTest opens a proxy
 * directly on that gateway, while SessionProxyTest gets one through a session, which can replace
 * it. Requests built by engineRequest go to the proxy's BaseURL(), and a test compares the
 * engine's reply with Gateway::seen(). Some proxy bookkeeping ends just after the engine has its
 * reply, so those checks poll with eventually.
 */
#include "codex/turn_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/testing_eventually.h"
#include "codex/spend_session.h"
#include "codex/turn_stages.h"
#include "codex/turn_timeline.h"
#include "session/session.h"

namespace kavrino::codex {
namespace turn_proxy_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SetUp gives this same value to SetTurnID and engineRequest sends it as X-Kavrino-API-Key. The
// two must match, since the proxy answers 403 to another key.
constexpr char kKey[] = "kavrino_chat_key_1";

using base::eventually;

// One request as the gateway received it. The two strings are capped so that the tests with very
// large bodies don't keep whole copies; bodyBytes goes on counting past both caps.
struct Seen {
  std::string method, target;
  base::net::Headers headers;
  size_t bodyBytes = 0;
  std::string bodyHead;
  std::string body;  // the first MiB
};

// The gateway on loopback: records every request and answers with what the test sets.
class Gateway {
 public:
  Gateway() {
    // Port 0 lets the system pick a free port, so several gateways can run at once. base() reads
    // the chosen port back through address().
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this] {
      (void)server_->serve([this](base::net::ResponseWriter& w, base::net::Request& r) {
        Seen s{r.method, r.target, r.headers};
        char buf[64 * 1024];
        for (;;) {
          auto n = r.body->read(buf, sizeof buf);
          // A read error ends the loop just as the end of the body does, so an upload that breaks
          // off is still recorded, with the bytes that came.
          if (!n || *n == 0) break;
          // The min cuts the last append to fit: with 200 bytes already held and 65536 read, 56
          // more are kept.
          if (s.bodyHead.size() < 256) s.bodyHead.append(buf, std::min<size_t>(*n, 256 - s.bodyHead.size()));
          if (s.body.size() < (1u << 20)) s.body.append(buf, std::min<size_t>(*n, (1u << 20) - s.body.size()));
          s.bodyBytes += *n;
        }
        {
          std::lock_guard lock(mu_);
          // Recorded before the answer is written, so a test that holds its response can look at
          // seen() without waiting.
          seen_.push_back(s);
        }
        // Called without mu_, so an answer that blocks doesn't hold up seen() or a second request.
        // The tests that keep answers open depend on this.
        answer(w, r);
      });
    });
  }
  ~Gateway() {
    // The thread ends only when serve returns, so the server has to be closed before the join.
    server_->close();
    thread_.join();
  }
  std::string base() const { return "http://" + server_->address() + "/api/ai"; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can go on reading it while later requests are being recorded.
    return seen_;
  }
  // Read by the server without a lock, so a test should replace it only while no request is under
  // way. The default answer sets Connection and Keep-Alive on purpose: they belong to one hop, and
  // the forwarding test checks that Keep-Alive doesn't reach the engine.
  std::function<void(base::net::ResponseWriter&, base::net::Request&)> answer = [](auto& w, auto&) {
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Connection", "keep-alive");
    w.header().set("Keep-Alive", "timeout=5");
    w.write("data: {\"type\":\"response.completed\"}\n\n");
  };

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A model request that the proxy accepts as it stands; tests alter single fields to leave the
// accepted case. The default body is 12 bytes long, which the forwarding test compares with
// Content-Length.
base::net::ClientRequest engineRequest(const std::string& url, std::string body = "{\"input\":[]}") {
  base::net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers.set("X-Kavrino-API-Key", kKey);
  // The conversation id under which the proxy files a gateway rejection; gatewayTerminalError is
  // asked for the same "conv-1".
  req.headers.set("session-id", "conv-1");
  req.timeout = 20s;
  return req;
}

class TurnProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra slash must not show up upstream: the targets seen later start with
    // "/api/ai/responses", with a single slash.
    auto p = newCodexTurnProxy(gateway_.base() + "/");
    ASSERT_TRUE(p) << p.error().text();
    proxy_ = *p;
    // The blanks around the id are deliberate. Later checks expect "chat-1:2", so the id has to be
    // trimmed before use.
    proxy_->SetTurnID(" chat-1:2 ", kKey);
  }
  void TearDown() override { proxy_->Close(); }
  // Declared before proxy_, so it is listening when SetUp needs its address and is destroyed after
  // the proxy.
  Gateway gateway_;
  std::shared_ptr<codexTurnProxy> proxy_;
};

// A prefix counts only as "/e", digits and a further slash: "/e3/responses" gives generation 3 and
// "/responses". Otherwise the path comes back untouched with generation 0, as for "/e12", which
// has nothing after the number, or for a number too large for uint64_t. "/e0/models" also gives 0,
// but its prefix is removed.
TEST(TurnProxyPaths, EnginePrefixes) {
  struct Case {
    std::string path;
    uint64_t gen;
    std::string rest;
  } cases[] = {
      {"/responses", 0, "/responses"},       {"/e3/responses", 3, "/responses"}, {"/e/responses", 0, "/e/responses"},
      {"/e12", 0, "/e12"},                   {"/ex/responses", 0, "/ex/responses"},
      {"/e1x/responses", 0, "/e1x/responses"}, {"/e99999999999999999999/r", 0, "/e99999999999999999999/r"},
      {"/e0/models", 0, "/models"},
  };
  for (const auto& c : cases) {
    auto [gen, rest] = codexTurnProxyRequestEngine(c.path);
    EXPECT_EQ(gen, c.gen) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
}

// A query that parses is sorted by name, and turn_id replaces any value the caller sent:
// "turn_id=old&x=1" becomes "turn_id=s%3A3&x=1". One that doesn't parse, such as "a=%zz" or one
// with a semicolon, is kept byte for byte with turn_id put at its end. An empty turn adds nothing.
TEST(TurnProxyPaths, UpstreamURL) {
  struct Case {
    std::string query, turn, want;
  } cases[] = {
      {"b=2&a=1", "s:3", "http://gw/api/ai/responses?a=1&b=2&turn_id=s%3A3"},
      {"turn_id=old&x=1", "s:3", "http://gw/api/ai/responses?turn_id=s%3A3&x=1"},
      {"b=2&a=1", "", "http://gw/api/ai/responses?a=1&b=2"},
      {"", "s:3", "http://gw/api/ai/responses?turn_id=s%3A3"},
      {"", "", "http://gw/api/ai/responses"},
      {"a=%zz", "s:3", "http://gw/api/ai/responses?a=%zz&turn_id=s%3A3"},
      {"a=1;b=2", "", "http://gw/api/ai/responses?a=1;b=2"},
  };
  for (const auto& c : cases) {
    // The base has outer blanks and a trailing slash here, and neither may survive into the wanted
    // URLs.
    auto url = buildCodexTurnProxyUpstreamURL(" http://gw/api/ai/ ", "/responses", c.query, c.turn);
    ASSERT_TRUE(url) << c.query;
    EXPECT_EQ(*url, c.want) << c.query;
  }
  EXPECT_FALSE(buildCodexTurnProxyUpstreamURL("not a url", "/responses", "", "t"));
}

TEST(TurnProxyPaths, HopByHopHeadersDroppedInAnyCase) {
  base::net::Headers src;
  // These headers describe one connection only, so passing them on would mislead the next hop. The
  // mixed case shows that matching ignores case.
  for (const char* h : {"connection", "KEEP-ALIVE", "Proxy-Authenticate", "proxy-authorization", "Proxy-Connection",
                        "TE", "trailer", "Transfer-Encoding", "upgrade"}) {
    src.add(h, "x");
  }
  src.add("x-custom-thing", "1");
  src.add("x-custom-thing", "2");
  base::net::Headers dst;
  copyCodexTurnProxyHeaders(dst, src);
  // Two entries, not one joined value: repeated headers stay separate and in order.
  ASSERT_EQ(dst.entries().size(), 2u);
  EXPECT_EQ(dst.entries()[0].first, "X-Custom-Thing");
  EXPECT_EQ(dst.values("X-Custom-Thing"), (std::vector<std::string>{"1", "2"}));
}

// The value is trimmed and compared without regard to case; "1", "true" and "yes" switch the proxy
// off, "no" leaves it on.
TEST(TurnProxyPaths, DisabledByEnvironment) {
  for (const char* v : {" YES ", "1", "true", "True"}) {
    base::env::set("KAVRINO_CODEX_DISABLE_TURN_PROXY", v);
    EXPECT_TRUE(codexTurnProxyDisabled()) << v;
  }
  base::env::set("KAVRINO_CODEX_DISABLE_TURN_PROXY", "no");
  EXPECT_FALSE(codexTurnProxyDisabled());
  // The environment belongs to the whole process, so a leftover value would reach the tests that
  // run next.
  base::env::unset("KAVRINO_CODEX_DISABLE_TURN_PROXY");
}

TEST_F(TurnProxyTest, ForwardsWithTurnIDAndEngineHeaders) {
  auto req = engineRequest(proxy_->BaseURL() + "/responses?b=2&a=1");
  req.headers.set("Authorization", "Bearer engine");
  req.headers.set("Proxy-Authorization", "secret");
  req.headers.set("X-Kavrino-Routing-Mode", "priority");
  auto r = base::net::fetch(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data: {\"type\":\"response.completed\"}\n\n");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/event-stream");
  // The gateway's default answer did send this header, so its absence shows that responses are
  // filtered as well as requests.
  EXPECT_FALSE(r->headers.has("Keep-Alive"));
  auto seen = gateway_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The query is sorted, and the turn id from SetUp is added trimmed, with its colon escaped.
  EXPECT_EQ(seen[0].target, "/api/ai/responses?a=1&b=2&turn_id=chat-1%3A2");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer engine");
  EXPECT_EQ(seen[0].headers.get("X-Kavrino-Routing-Mode"), "priority");
  EXPECT_EQ(seen[0].headers.get("Content-Length"), "12");
  EXPECT_FALSE(seen[0].headers.has("Proxy-Authorization"));
  EXPECT_EQ(seen[0].headers.get("Host"), gateway_.base().substr(7, gateway_.base().size() - 14));
  EXPECT_EQ(seen[0].bodyHead, "{\"input\":[]}");
}

// Each case spoils one thing in an otherwise good request. The last keeps the right key and is
// still refused, because an Origin header is what a browser page would send.
TEST_F(TurnProxyTest, RefusesCallersWithoutTheSessionKey) {
  struct Case {
    const char* name;
    std::function<void(base::net::ClientRequest&)> change;
  } cases[] = {
      {"no key", [](auto& r) { r.headers.del("X-Kavrino-API-Key"); }},
      {"other key", [](auto& r) { r.headers.set("X-Kavrino-API-Key", "kavrino_chat_key_2"); }},
      {"origin", [](auto& r) { r.headers.set("Origin", "http://127.0.0.1:3000"); }},
  };
  for (const auto& c : cases) {
    auto req = engineRequest(proxy_->BaseURL() + "/responses");
    c.change(req);
    auto r = base::net::fetch(req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->body, "kavrino turn proxy: forbidden\n") << c.name;
  }
  // A refusal has to come before anything is forwarded, so the gateway must have seen none of the
  // three.
  EXPECT_TRUE(gateway_.seen().empty());
}

// Retiring an engine raises the generation in BaseURL() and shuts out requests that carry an older
// one. If a dispatch watch is given, it is fenced too, and model requests stay refused while that
// watch is set, even at the new generation.
TEST_F(TurnProxyTest, RetiredEnginesAndFencedWatchesAreRefused) {
  auto watch = std::make_shared<codexDispatchWatch>(nullptr);
  proxy_->setDispatchWatch(watch);
  EXPECT_TRUE(proxy_->retireStalledEngine(watch));
  EXPECT_THAT(proxy_->BaseURL(), HasSubstr("/e1"));
  // A model request of the current generation after the fence is refused; other
  // requests of that generation still go.
  auto fenced = base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"));
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->status, 503);
  EXPECT_EQ(fenced->body, "kavrino turn proxy: turn already ended\n");
  auto get = engineRequest(proxy_->BaseURL() + "/models");
  get.method = "GET";
  get.body.clear();
  ASSERT_EQ(base::net::fetch(get)->status, 200);
  // With the fenced watch gone, model requests of the current generation can pass again.
  proxy_->clearDispatchWatch(watch);

  // Without a watch there is nothing to fence, so only the generation moves, from 1 to 2.
  EXPECT_TRUE(proxy_->retireStalledEngine(nullptr));
  EXPECT_EQ(proxy_->BaseURL().substr(proxy_->BaseURL().size() - 3), "/e2");
  // A path with no prefix counts as generation 0, so the first two cases are equally stale.
  for (const char* stale : {"/responses", "/e0/responses", "/e1/responses"}) {
    // Dropping the last three characters, "/e2", leaves the bare proxy address for the stale path
    // to follow.
    auto r = base::net::fetch(engineRequest(proxy_->BaseURL().substr(0, proxy_->BaseURL().size() - 3) + stale));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << stale;
  }
  auto current = base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"));
  ASSERT_EQ(current->status, 200);
  // The "/e2" prefix is for the proxy alone and must not reach the gateway.
  EXPECT_EQ(gateway_.seen().back().target, "/api/ai/responses?turn_id=chat-1%3A2");

  // A watch already marked cannot be fenced, and the generation stays.
  auto marked = std::make_shared<codexDispatchWatch>(nullptr);
  proxy_->setDispatchWatch(marked);
  // Forwarding this request marks the watch as dispatched, which is why the fence below comes too
  // late.
  ASSERT_EQ(base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"))->status, 200);
  EXPECT_FALSE(proxy_->retireStalledEngine(marked));
  EXPECT_EQ(proxy_->BaseURL().substr(proxy_->BaseURL().size() - 3), "/e2");
}

// A rejection carrying the gateway's error header must reach the engine complete, and also be kept
// by turn and conversation so that the turn can report it later.
TEST_F(TurnProxyTest, GatewayRejectionPassesWholeAndIsCapturedOnce) {
  std::string body(40 * 1024, 'r');
  gateway_.answer = [&](base::net::ResponseWriter& w, base::net::Request&) {
    w.header().set("X-Kavrino-AI-Error", " credits_exhausted ");
    w.writeHeader(403);
    // 40960 bytes go out as eight pieces of 5000 and one of 960, each flushed, so the proxy has to
    // pass on a body that arrives in parts.
    for (size_t at = 0; at < body.size(); at += 5000) {
      w.write(std::string_view(body).substr(at, 5000));
      w.flush();
    }
  };
  auto r = base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->headers.get("X-Kavrino-AI-Error"), "credits_exhausted");
  // The proxy notes the exchange once it has passed the whole answer on, which may be
  // just after the engine has read it.
  ASSERT_TRUE(eventually([&] { return proxy_->gatewayTerminalError({}, "chat-1:2", "conv-1").has_value(); }));
  auto rec = proxy_->gatewayTerminalError({}, "chat-1:2", "conv-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code, "credits_exhausted");
  // The body is just a run of the letter r and holds no message to extract, so the user's text
  // below is built from the code alone.
  EXPECT_EQ(rec->message, "");
  EXPECT_EQ(rec->userError().text(), "Kavrino AI could not run this request (credits_exhausted). Please try again.");

  // A GET of the same conversation leaves it; its next accepted POST forgets it.
  gateway_.answer = [](base::net::ResponseWriter& w, base::net::Request&) { w.write("{}"); };
  auto get = engineRequest(proxy_->BaseURL() + "/models");
  get.method = "GET";
  get.body.clear();
  ASSERT_EQ(base::net::fetch(get)->status, 200);
  EXPECT_TRUE(proxy_->gatewayTerminalError({}, "chat-1:2", "conv-1"));
  // The forgetting happens after the answer has been passed on, so the check after this one polls.
  ASSERT_EQ(base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"))->status, 200);
  EXPECT_TRUE(eventually([&] { return !proxy_->gatewayTerminalError({}, "chat-1:2", "conv-1"); }));
}

// A compaction request arrives with an empty tools list. The proxy puts back the tools of the last
// accepted request with the same model and prompt_cache_key, and adds tool_choice "none" so that
// they can't be called.
TEST_F(TurnProxyTest, CompactionRequestGetsTheAcceptedToolsBack) {
  const std::string marker = "You are performing a CONTEXT CHECKPOINT COMPACTION";
  // The tool's description holds a bracket, an escaped quote and a brace. A scan for the end of
  // the tools array that ignored string boundaries would stop inside it.
  const std::string ordinary =
      R"({"model":"m","prompt_cache_key":"pk","tools":[{"name":"t","description":"[\"}"}],"parallel_tool_calls":true,)"
      R"("input":[]})";
  // The uneven spacing is deliberate: it has to come out unchanged, which shows that the body is
  // edited in place rather than parsed and written anew.
  const std::string compaction = R"({"model":"m","input":[{"role":"user","content":")" + marker +
                                 R"("}], "prompt_cache_key" : "pk","tools":[]})";
  // Atomic because the gateway's thread reads it while the test changes it.
  std::atomic<int> status{400};
  gateway_.answer = [&](base::net::ResponseWriter& w, base::net::Request&) {
    w.writeHeader(status.load());
    w.write("{}");
  };
  // Returns void because ASSERT_TRUE needs that; a failure leaves only this lambda. The gzip flag
  // sets just the header, and the bytes stay plain.
  auto send = [&](const std::string& body, bool gzip = false) {
    auto req = engineRequest(proxy_->BaseURL() + "/responses", body);
    if (gzip) req.headers.set("Content-Encoding", "gzip");
    ASSERT_TRUE(base::net::fetch(req));
  };
  ASSERT_TRUE(proxy_->compactionTools());
  send(ordinary);  // refused: its tools are not kept
  send(compaction);
  // The gateway answered 400 to the request with the tools, so there is nothing to restore yet.
  EXPECT_FALSE(proxy_->compactionTools()->lookup("m", "pk"));
  status = 200;
  send(ordinary);
  EXPECT_TRUE(proxy_->compactionTools()->lookup("m", "pk"));
  send(compaction, true);  // compressed bodies are never inspected
  send(compaction);
  auto seen = gateway_.seen();
  // In sending order: ordinary, compaction, ordinary, compaction marked gzip, compaction. Only the
  // last, at index 4, may be changed.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].body, compaction);
  EXPECT_EQ(seen[3].body, compaction);
  // The new fields go in at the front and the empty array is filled where it stood; the text
  // between them is the sender's own.
  EXPECT_EQ(seen[4].body, R"({"parallel_tool_calls":true,"tool_choice":"none","model":"m","input":[{"role":"user",)"
                          R"("content":")" + marker + R"("}], "prompt_cache_key" : "pk","tools":[{"name":"t",)"
                          R"("description":"[\"}"}]})");
  // The body has grown, so the engine's own length would cut it short.
  EXPECT_EQ(seen[4].headers.get("Content-Length"), std::to_string(seen[4].body.size()));
}

TEST_F(TurnProxyTest, EngineDisconnectCancelsTheUpstreamAndReleasesTheRequest) {
  base::OneShotEvent upstreamCancelled;
  gateway_.answer = [&](base::net::ResponseWriter& w, base::net::Request& r) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: first\n\n");
    w.flush();
    // Held open until the proxy lets go of it.
    while (!r.ctx->done() && !w.failed()) {
      w.write(": keep-alive\n\n");
      w.flush();
      std::this_thread::sleep_for(20ms);
    }
    upstreamCancelled.fire();
  };
  auto req = engineRequest(proxy_->BaseURL() + "/responses");
  req.timeout = 300ms;  // the engine gives up mid-stream
  auto r = base::net::fetch(req);
  // The answer never finishes, so the engine's timeout makes the whole fetch fail although the
  // first event had arrived.
  EXPECT_FALSE(r);
  EXPECT_TRUE(upstreamCancelled.waitFor(10s));
  EXPECT_TRUE(eventually([&] { return proxy_->inflightForTesting() == 0; }));
}

// Two requests with the same body share one in-flight entry, so the count stays at 1, yet both
// must reach the gateway: the entry is no reason to drop or merge the second.
TEST_F(TurnProxyTest, IdenticalBodiesInFlightAreBothForwarded) {
  base::OneShotEvent release;
  std::atomic<int> arrived{0};
  gateway_.answer = [&](base::net::ResponseWriter& w, base::net::Request&) {
    ++arrived;
    release.waitFor(10s);
    w.write("ok");
  };
  std::thread first([&] { EXPECT_EQ(base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"))->status, 200); });
  // The second request may start only once the first is held at the gateway, or the two might not
  // overlap.
  ASSERT_TRUE(eventually([&] { return arrived == 1; }));
  EXPECT_EQ(proxy_->inflightForTesting(), 1u);
  std::thread second([&] { EXPECT_EQ(base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"))->status, 200); });
  ASSERT_TRUE(eventually([&] { return arrived == 2; }));
  EXPECT_EQ(proxy_->inflightForTesting(), 1u);
  // One event releases both held answers, so it is fired only after both counts have been checked.
  release.fire();
  first.join();
  second.join();
  // The proxy lets go of its entry after the answer is written, which the engine may see first.
  EXPECT_TRUE(eventually([&] { return proxy_->inflightForTesting() == 0u; })) << proxy_->inflightForTesting();
}

// A rewriting interceptor shows which bodies were read and handed over.
class RecordingInterceptor : public codexApplyPatchInterceptor {
 public:
  // Puts a 2-byte body in place of whatever it is given, so the gateway's byte count tells whether
  // a body went through here or was streamed past.
  std::pair<std::string, bool> RewriteRequestBodyFor(std::string body, const std::string&, const std::string&) override {
    sizes.push_back(body.size());
    return {"{}", true};
  }
  std::vector<size_t> sizes;
};

// A body of exactly the cap is read into memory and offered to the interceptor; one byte more goes
// through unread by it. The third case declares no length, so the proxy finds out that it is too
// large only while reading, and must still forward all of it, including the part already read.
TEST_F(TurnProxyTest, BodiesUpToTheCapAreReadAndLargerOnesStreamThrough) {
  auto interceptor = std::make_unique<RecordingInterceptor>();
  // Ownership moves to the proxy on the next line, so this plain pointer is the test's only way to
  // see the recorded sizes.
  auto* seen = interceptor.get();
  proxy_->setApplyPatchInterceptorForTesting(std::move(interceptor));
  const size_t cap = static_cast<size_t>(kCodexTurnProxyMaxBody);
  struct Case {
    size_t size;
    bool declared;
    bool rewritten;
  } cases[] = {{cap, true, true}, {cap + 1, true, false}, {cap + 1, false, false}};
  for (const auto& c : cases) {
    seen->sizes.clear();
    auto req = engineRequest(proxy_->BaseURL() + "/responses", std::string(c.size, 'b'));
    if (!c.declared) req.headers.set("Transfer-Encoding", "chunked");
    // A hang guard: 64 MiB through the proxy to the gateway took over 20 s on a loaded
    // machine under the sanitizers.
    req.timeout = 120s;
    auto r = base::net::fetch(req);
    ASSERT_TRUE(r) << c.size << ": " << r.error().text();
    EXPECT_EQ(r->status, 200);
    auto last = gateway_.seen().back();
    // 2 is the length of the interceptor's "{}".
    EXPECT_EQ(last.bodyBytes, c.rewritten ? 2u : c.size) << c.size << " declared=" << c.declared;
    EXPECT_EQ(seen->sizes.size(), c.rewritten ? 1u : 0u);
    // A rewritten body has a known length. The chunked one that streams through has none, and none
    // may be made up for it.
    EXPECT_EQ(last.headers.has("Content-Length"), c.declared || c.rewritten);
  }
}

TEST_F(TurnProxyTest, AnAbortedApplyPatchOutputReachesTheGatewayAnsweredByTheScriptMirror) {
  // No interceptor put in: the proxy carries the script mirror's. A patch outside every
  // mirror fails there, and the engine's "aborted" output is replaced by that answer.
  const std::string patch = "*** Begin Patch\n*** Update File: /x/A.lua\n-a\n+b\n*** End Patch";
  // The arguments field is itself JSON text inside a string, hence the inner dumpJson. The shared
  // call_id "c1" ties the output to this call.
  base::Json call{{"type", "function_call"}, {"name", "apply_patch"}, {"call_id", "c1"},
                  {"arguments", base::dumpJson(base::Json{{"input", patch}})}};
  base::Json out{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "aborted"}};
  base::Json b = base::Json::object();
  b["model"] = "m";
  b["input"] = base::Json::array({call, out});
  const std::string body = base::dumpJson(b);
  // Keeps the sent body within the 256 bytes of bodyHead, so an output forwarded unchanged would
  // be visible to the last check.
  ASSERT_LT(body.size(), 256u);
  auto r = base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses", body));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  const auto last = gateway_.seen().back();
  EXPECT_NE(last.bodyBytes, body.size());
  EXPECT_THAT(last.bodyHead, ::testing::Not(HasSubstr("\"output\":\"aborted\"")));
}

TEST_F(TurnProxyTest, TurnIDAndClose) {
  proxy_->SetTurnID("chat-1:2");
  EXPECT_EQ(proxy_->TurnID(), "chat-1:2");
  proxy_->SetTurnID("chat-1:3");
  EXPECT_EQ(proxy_->requestTurnID(), "chat-1:3");
  EXPECT_TRUE(proxy_->alive());
  proxy_->Close();
  // Close may be repeated; TearDown calls it once more after this.
  proxy_->Close();
  EXPECT_FALSE(proxy_->alive());
  auto r = base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"));
  // With the listener gone the fetch itself fails, instead of returning an error status.
  EXPECT_FALSE(r);
}

// Here the session holds the proxy, so tests go through ensureCodexTurnProxy and the teardown
// closes whichever proxy the session has at the end.
class SessionProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { closeCodexTurnProxy(*session_); }
  Gateway gateway_;
  session::ClaudeSessionPtr session_ = session::NewClaudeSession("chat-1", "/tmp");
};

TEST_F(SessionProxyTest, RacingEnsuresGiveOneProxy) {
  std::vector<std::shared_ptr<codexTurnProxy>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value, so each thread writes only its own slot and the vector needs
    // no lock.
    threads.emplace_back([&, i] { got[i] = ensureCodexTurnProxy(*session_, gateway_.base()); });
  }
  for (auto& t : threads) t.join();
  for (auto& p : got) EXPECT_EQ(p, got[0]);
  // Equal pointers alone wouldn't show that the losing threads opened nothing; the count does.
  EXPECT_EQ(session_->codexTurnProxyOpens, 1u);
}

TEST_F(SessionProxyTest, DeadListenerIsReplacedAndCounted) {
  auto first = ensureCodexTurnProxy(*session_, gateway_.base());
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(session_->mu);
    // Makes the two open counts equal, under the session's lock. The first stall figure is 0 from
    // here and becomes 1 once the dead proxy has been replaced.
    session_->codexPersistentTurnProxyOpens = session_->codexTurnProxyOpens;
  }
  first->killListenerForTesting();
  // The death shows up with a delay, and an ensure made before it could still return the first
  // proxy.
  ASSERT_TRUE(eventually([&] { return !first->alive(); }));
  EXPECT_EQ(codexTurnProxyStallFacts(*session_), std::make_pair(uint64_t{0}, true));
  auto second = ensureCodexTurnProxy(*session_, gateway_.base());
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(session_->codexTurnProxyServeFailures, 1u);
  EXPECT_EQ(codexTurnProxyStallFacts(*session_), std::make_pair(uint64_t{1}, true));
  // Another upstream replaces the proxy without counting a failure.
  auto third = ensureCodexTurnProxy(*session_, gateway_.base() + "/v2");
  EXPECT_NE(third, second);
  EXPECT_EQ(session_->codexTurnProxyServeFailures, 1u);
  // Changing the upstream also closes the proxy that is replaced.
  EXPECT_FALSE(second->alive());
  EXPECT_EQ(codexTurnProxyApplyPatchRefusals(*session_), 0);
  EXPECT_EQ(codexTurnProxyAgentApplyPatchRefusals(session_.get(), "child-1"), std::make_pair(0, std::optional<std::chrono::system_clock::time_point>()));
  closeCodexTurnProxy(*session_);
  EXPECT_FALSE(session_->codexTurnProxy);
  EXPECT_EQ(codexTurnProxyApplyPatchRefusals(*session_), 0);
  EXPECT_EQ(codexTurnProxyAgentApplyPatchRefusals(session_.get(), "child-1").first, 0);
  // A null session is accepted and counts as no refusals, like a session whose proxy is closed.
  EXPECT_EQ(codexTurnProxyAgentApplyPatchRefusals(nullptr, "child-1").first, 0);
}

// Two requests are forwarded, but only the one without the x-openai-subagent header counts as the
// parent's, so parent_requests is 1. The data goes from the proxy through the watch to its stages
// and on to their timeline.
TEST_F(TurnProxyTest, ParentModelRequestsReachTheTimeline) {
  auto stages = std::make_shared<codexTurnStages>("chat-1", "user");
  auto timeline = std::make_shared<codexTurnTimeline>();
  stages->setTimeline(timeline);
  auto watch = std::make_shared<codexDispatchWatch>(stages);
  proxy_->setDispatchWatch(watch);
  ASSERT_EQ(base::net::fetch(engineRequest(proxy_->BaseURL() + "/responses"))->status, 200);
  auto child = engineRequest(proxy_->BaseURL() + "/responses", "{\"child\":1}");
  child.headers.set("x-openai-subagent", "review");
  ASSERT_EQ(base::net::fetch(child)->status, 200);
  EXPECT_EQ(timeline->payload("c", "t", "m", "priority", "done", 0ns)["timeline"]["parent_requests"], 1);
  EXPECT_TRUE(watch->dispatched());
}


// The engine side as a streaming client: what it has been handed so far.
struct EngineStream : base::net::StreamReceiver {
  bool onHead(int s, const base::net::Headers&) override {
    status = s;
    return true;
  }
  bool onChunk(std::string_view d) override {
    body.append(d);
    // Runs after the append, so the callback finds the new piece already in body.
    if (onPiece) onPiece();
    return true;
  }
  int status = 0;
  std::string body;
  std::function<void()> onPiece;
};

// The gateway won't send the second delta until the engine has the first. A proxy that collected
// the answer before passing it on would leave the gateway waiting until its 10 s ran out, and the
// second delta would be missing.
TEST_F(TurnProxyTest, AnswersPassThroughAsTheyArrive) {
  auto firstAtEngine = std::make_shared<base::OneShotEvent>();
  gateway_.answer = [firstAtEngine](base::net::ResponseWriter& w, base::net::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: {\"delta\":\"hel\"}\n\n");
    w.flush();
    // The rest of the answer waits for the first delta to reach the engine.
    if (!firstAtEngine->waitFor(10s)) return;
    w.write("data: {\"delta\":\"lo\"}\n\n");
  };
  base::net::PooledClient engine;
  base::net::StreamRequest req;
  req.method = "POST";
  req.url = proxy_->BaseURL() + "/responses";
  req.body = "{}";
  req.headers.set("X-Kavrino-API-Key", kKey);
  EngineStream got;
  got.onPiece = [&] {
    // Searches all that has arrived, since one event may be split over several chunks.
    if (got.body.find("hel") != std::string::npos) firstAtEngine->fire();
  };
  ASSERT_TRUE(engine.stream(req, got));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "data: {\"delta\":\"hel\"}\n\ndata: {\"delta\":\"lo\"}\n\n");
}

// The session and its proxy must point to the same checkpoint throughout: when a proxy opens late,
// when a new prompt starts and when one finishes.
TEST_F(SessionProxyTest, SpendFeedsFollowTheCurrentPromptsCheckpoint) {
  base::env::set("KAVRINO_SPEND_CHECKPOINT_MODE", "enforce");
  {
    std::lock_guard lock(session_->mu);
    session_->apiKey = kKey;
  }
  // No checkpoint is started when the second argument is false or when the billing turn id is
  // blank.
  EXPECT_FALSE(startCodexSpendCheckpoint(*session_, false, "chat-1:1", "m", "p"));
  EXPECT_FALSE(startCodexSpendCheckpoint(*session_, true, " ", "m", "p"));
  auto first = startCodexSpendCheckpoint(*session_, true, "chat-1:1", "m", "p");
  ASSERT_TRUE(first);
  // A proxy opened later picks up the prompt's checkpoint.
  auto proxy = ensureCodexTurnProxy(*session_, gateway_.base());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->spend.load(), first);
  proxy->SetTurnID("chat-1:1", kKey);
  ASSERT_EQ(base::net::fetch(engineRequest(proxy->BaseURL() + "/responses"))->status, 200);
  proxy->noteSpendPatchChange("chat-1:1");
  proxy->SetTurnID("chat-1:2");  // requests of another billing turn count for nothing
  ASSERT_EQ(base::net::fetch(engineRequest(proxy->BaseURL() + "/responses"))->status, 200);
  proxy->noteSpendPatchChange("chat-1:2");
  // Two requests and two patch changes were made, one of each under "chat-1:2". This checkpoint
  // belongs to "chat-1:1" and so counts one of each.
  EXPECT_EQ(first->snapshot().allRequests, 1);
  EXPECT_EQ(first->snapshot().changes, 1);

  // An older prompt's finish never clears a newer prompt's checkpoint, in either order.
  for (int i = 0; i < 20; ++i) {
    // Repeated 20 times so that the two threads get a chance to run in both orders. If the older
    // finish cleared whatever was current, the session would sometimes end up with none.
    auto older = startCodexSpendCheckpoint(*session_, true, "chat-1:1", "m", "p");
    std::shared_ptr<supervision::codexSpendCheckpoint> newer;
    std::thread finishing([&] { finishCodexSpendCheckpoint(*session_, older); });
    std::thread starting([&] { newer = startCodexSpendCheckpoint(*session_, true, "chat-1:2", "m", "p"); });
    finishing.join();
    starting.join();
    EXPECT_EQ(currentCodexSpendCheckpoint(*session_), newer);
    EXPECT_EQ(proxy->spend.load(), newer);
  }
  finishCodexSpendCheckpoint(*session_, currentCodexSpendCheckpoint(*session_));
  EXPECT_FALSE(currentCodexSpendCheckpoint(*session_));
  EXPECT_FALSE(proxy->spend.load());
  // Without a checkpoint a steer goes straight through.
  int sends = 0;
  // The callback must run exactly once and its success must come back as the result.
  EXPECT_TRUE(admitCodexSteer(*session_, [&] {
    ++sends;
    return base::Status{};
  }));
  EXPECT_EQ(sends, 1);
  base::env::unset("KAVRINO_SPEND_CHECKPOINT_MODE");
}

}  // namespace turn_proxy_test
}  // namespace kavrino::codex
