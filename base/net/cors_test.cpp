/*
 * Drives corsHandler with hand-built requests and checks the status, body and headers it leaves in
 * an in-memory writer. The fixture wraps a next handler that counts its calls, which tells an
 * answer made by the layer from a request passed on. Preflights are expected to end in 204 with
 * that count still at 0, while other requests reach next whatever their origin or method. The last
 * test builds its own handlers to flip the switches that the fixture leaves at their defaults.
 */
#include "base/net/cors.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrino::base::net {
namespace cors_test {

// Records what a handler wrote.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    // The first status wins, as on a real connection where the status line has already gone out.
    if (status == 0) status = s;
  }
  void write(std::string_view data) override {
    // A body written before any status counts as 200, which is how next gets one: it only calls
    // write.
    if (status == 0) status = 200;
    body.append(data);
  }
  void flush() override {}
  bool headerWritten() const override { return status != 0; }

  Headers headers;
  // 0 doubles as "nothing written yet", so headerWritten needs no flag of its own.
  int status = 0;
  std::string body;
};

constexpr const char* kAllowed = "https://app.example";

class CorsTest : public testing::Test {
 protected:
  CorsTest() {
    CorsOptions o;
    // The whole origin is compared, scheme included, so a request must carry exactly kAllowed to
    // pass.
    o.originAllowed = [](const Request& r) { return r.headers.get("Origin") == kAllowed; };
    // The lambda keeps this, so the handler must not outlive the fixture. gtest makes a new
    // fixture for each test, so the count starts from 0 every time.
    handler = corsHandler(std::move(o), [this](ResponseWriter& w, Request&) {
      ++nextCalls;
      w.write("next");
    });
  }

  // Each call gets a fresh writer, but nextCalls goes on adding up across the calls of one test.
  RecordingWriter serve(std::string method, std::initializer_list<std::pair<const char*, const char*>> headers) {
    Request r;
    r.method = std::move(method);
    r.path = "/api";
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    RecordingWriter w;
    handler(w, r);
    return w;
  }

  Handler handler;
  int nextCalls = 0;
};

// The method is asked for as "post" and answered as "POST", so matching it against allowedMethods
// must ignore case.
TEST_F(CorsTest, PreflightFromAllowedOrigin) {
  auto w = serve("OPTIONS", {{"Origin", kAllowed},
                             {"Access-Control-Request-Method", "post"},
                             {"Access-Control-Request-Headers", "content-type, x-token"},
                             {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(nextCalls, 0);
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), kAllowed);
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Methods"), "POST");  // the requested one, not the list
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Headers"), "content-type, x-token");
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Credentials"));
  // The three names are expected together as one Vary value; further Vary values beside it would
  // not fail the test.
  auto vary = w.headers.values("Vary");
  EXPECT_NE(std::find(vary.begin(), vary.end(), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"),
            vary.end());
}

TEST_F(CorsTest, PreflightWithoutOptionalRequests) {
  // The requested header list is only blanks, which must count as asking for none, so nothing is
  // echoed back.
  auto w = serve("OPTIONS", {{"Origin", kAllowed}, {"Access-Control-Request-Method", "GET"},
                             {"Access-Control-Request-Headers", "  "}});
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), kAllowed);
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Headers"));
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Private-Network"));
}

TEST_F(CorsTest, PreflightRefusedGets204WithoutAllowHeaders) {
  // Each case breaks one condition and keeps the others good; DELETE fails because the default
  // list holds only GET, POST and OPTIONS. All of them ask for private network access, so its
  // absence below shows that a refusal withholds that grant too.
  struct {
    const char* why;
    const char* origin;
    const char* method;
  } cases[] = {
      {"other origin", "https://evil.example", "GET"},
      {"no origin", nullptr, "GET"},
      {"method not allowed", kAllowed, "DELETE"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "OPTIONS";
    // A null origin leaves the header out altogether.
    if (c.origin) r.headers.add("Origin", c.origin);
    r.headers.add("Access-Control-Request-Method", c.method);
    r.headers.add("Access-Control-Request-Private-Network", "true");
    RecordingWriter w;
    handler(w, r);
    EXPECT_EQ(w.status, 204) << c.why;
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin")) << c.why;
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Methods")) << c.why;
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Private-Network")) << c.why;
  }
  EXPECT_EQ(nextCalls, 0);
}

TEST_F(CorsTest, ActualRequests) {
  auto allowed = serve("POST", {{"Origin", kAllowed}});
  EXPECT_EQ(nextCalls, 1);
  EXPECT_EQ(allowed.body, "next");
  EXPECT_EQ(allowed.headers.get("Access-Control-Allow-Origin"), kAllowed);
  EXPECT_EQ(allowed.headers.values("Vary"), std::vector<std::string>{"Origin"});

  auto other = serve("GET", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(nextCalls, 2);  // goes on; the browser keeps the answer from the page
  EXPECT_FALSE(other.headers.has("Access-Control-Allow-Origin"));
  // Vary is needed on a refused answer too: without it a shared cache could hand this copy, which
  // lacks the allow header, to an allowed origin.
  EXPECT_EQ(other.headers.values("Vary"), std::vector<std::string>{"Origin"});

  auto none = serve("GET", {});
  EXPECT_EQ(nextCalls, 3);
  EXPECT_FALSE(none.headers.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(none.headers.get("Vary"), "Origin");

  // The method list also applies outside preflights: next still runs, but the answer carries no
  // allow header even for an allowed origin.
  auto badMethod = serve("DELETE", {{"Origin", kAllowed}});
  EXPECT_EQ(nextCalls, 4);
  EXPECT_FALSE(badMethod.headers.has("Access-Control-Allow-Origin"));
}

TEST_F(CorsTest, OptionsWithoutRequestMethodReachesNext) {
  auto w = serve("OPTIONS", {{"Origin", kAllowed}});
  EXPECT_EQ(nextCalls, 1);
  EXPECT_EQ(w.body, "next");
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), kAllowed);
}

TEST(Cors, CredentialsAndPrivateNetworkSwitches) {
  CorsOptions o;
  o.originAllowed = [](const Request&) { return true; };
  o.allowCredentials = true;
  o.allowPrivateNetwork = false;
  o.allowAnyHeader = false;
  // The options are copied in, and all three switches are the reverse of their defaults.
  Handler h = corsHandler(o, [](ResponseWriter& w, Request&) { w.write("x"); });
  Request pre;
  pre.method = "OPTIONS";
  pre.headers.add("Origin", "http://a");
  pre.headers.add("Access-Control-Request-Method", "GET");
  pre.headers.add("Access-Control-Request-Headers", "x-token");
  pre.headers.add("Access-Control-Request-Private-Network", "true");
  RecordingWriter w;
  h(w, pre);
  EXPECT_EQ(w.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Private-Network"));
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Headers"));

  Request get;
  get.method = "GET";
  get.headers.add("Origin", "http://a");
  RecordingWriter w2;
  h(w2, get);
  EXPECT_EQ(w2.headers.get("Access-Control-Allow-Credentials"), "true");

  // Without a decision function no origin is allowed.
  Handler none = corsHandler(CorsOptions{}, [](ResponseWriter& w, Request&) { w.write("x"); });
  RecordingWriter w3;
  // The same request that was allowed above is refused here, so the difference comes from the
  // options alone.
  none(w3, get);
  EXPECT_FALSE(w3.headers.has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace kavrino::base::net
