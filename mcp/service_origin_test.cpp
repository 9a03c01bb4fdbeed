/*
 * Tests which host a service URL is sent to, using two loopback servers that stand for the primary
 * and the fallback host. The fixture sets the host names, a manual clock and a URL rewriter, so a
 * probe of either name lands on the matching fake and is counted there. Each test sets the fakes'
 * answers, resolves URLs, and compares the results and, where it matters, the probe counts. The
 * cached choice outlives a single resolve, so it has to be cleared between independent cases.
 */
#include "mcp/service_origin.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "base/env.h"
#include "base/net/http_client.h"
#include "base/net/loopback_fakes_test.h"

namespace kavrino::mcp {
namespace service_origin_test {

using namespace std::chrono_literals;
using base::net::testing_support::LoopbackServer;

// A service host's health endpoint whose answer the test sets; counts the probes.
struct FakeHealth {
  // Counts requests for other paths too, as the handler increments before it looks at the path;
  // atomic because the test reads it without mu.
  std::atomic<int> probes{0};
  std::mutex mu;
  int status = 200;
  std::string body = R"({"service":"kavrino","environment":"prod"})";
  // Declared last, so the server is built after the members its handler uses and destroyed before
  // them.
  LoopbackServer server{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    ++probes;
    std::lock_guard lock(mu);
    if (r.path != "/api/connection-health") return base::net::notFound(w);
    if (status == 302) {
      w.header().set("Location", "/elsewhere");
      w.writeHeader(302);
      return;
    }
    w.writeHeader(status);
    w.write(body);
  }};
  void set(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
};

constexpr const char* kHealthy = R"({"service":"kavrino","environment":"prod"})";

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::set("KAVRINO_SERVICE_URL", "https://svc.kavrino.test");
    base::env::set("KAVRINO_SERVICE_FALLBACK_HOST", "web.kavrino.test");
    base::setClockForTesting(&clock);
    // Clears a choice left by an earlier test, which could otherwise decide without a probe.
    resetServiceOriginCacheForTesting();
    setServiceHostFailoverEnabled(true);
    // The probes speak https to the real names; the test points both at loopback.
    base::net::setURLRewriterForTesting([this](const std::string& url) {
      // Swaps only the leading scheme and host, so path and query reach the fake unchanged. A URL
      // that begins with neither name is returned as it came.
      for (auto [host, fake] : {std::pair{std::string("https://svc.kavrino.test"), &primary},
                                std::pair{std::string("https://web.kavrino.test"), &fallback}}) {
        if (url.rfind(host, 0) == 0) return "http://" + fake->server.address() + url.substr(host.size());
      }
      return url;
    });
  }
  // The rewriter captures the fixture and the clock is a member of it, so both hooks must be
  // cleared before the fixture is destroyed.
  void TearDown() override {
    base::net::setURLRewriterForTesting(nullptr);
    setServiceHostFailoverEnabled(false);
    base::setClockForTesting(nullptr);
    base::env::unset("KAVRINO_SERVICE_URL");
    base::env::unset("KAVRINO_SERVICE_FALLBACK_HOST");
  }
  std::string resolve(const std::string& url) { return resolveKavrinoServiceURL(url); }

  base::ManualClock clock;
  FakeHealth primary, fallback;
};

TEST_F(Failover, ChoosesByHealth) {
  struct Case {
    int primaryStatus;
    std::string primaryBody;
    int fallbackStatus;
    const char* wantHost;
  };
  // The fallback wins only when the primary's answer fails and its own passes; with both at 500,
  // as in the second row, the primary stays.
  const Case cases[] = {
      {200, kHealthy, 500, "svc.kavrino.test"},
      {500, kHealthy, 500, "svc.kavrino.test"},
      {500, kHealthy, 200, "web.kavrino.test"},
      {302, kHealthy, 200, "web.kavrino.test"},  // a redirect is not an answer
      {200, R"({"service":"kavrino","environment":"test"})", 200, "web.kavrino.test"},
      {200, R"({"service":"other","environment":"prod"})", 200, "web.kavrino.test"},
      {200, "not json", 200, "web.kavrino.test"},
      {200, std::string(R"({"service":"kavrino","environment":"prod","pad":")") + std::string(2000, 'x') + "\"}", 200,
       "web.kavrino.test"},  // only the first 1024 bytes are read
  };
  for (const auto& c : cases) {
    // Without this, the choice of the previous row would be reused, since the clock does not move
    // between rows.
    resetServiceOriginCacheForTesting();
    primary.set(c.primaryStatus, c.primaryBody);
    fallback.set(c.fallbackStatus, kHealthy);
    EXPECT_EQ(resolve("wss://svc.kavrino.test/edge/ws/k?context=a#f"),
              std::string("wss://") + c.wantHost + "/edge/ws/k?context=a#f")
        << c.primaryStatus << " " << c.primaryBody.substr(0, 60);
  }
}

TEST_F(Failover, LeavesOtherURLsAlone) {
  // With the primary down, a URL that was taken up would be probed, so the zero count below shows
  // that these are turned away before a request is made.
  primary.set(500, "");
  const char* const unchanged[] = {
      "http://svc.kavrino.test/api",        "https://svc.kavrino.test:443/api",
      "https://user@svc.kavrino.test/api",  "https://other.kavrino.test/api",
      "ftp://svc.kavrino.test/x",           "not a url at all",
  };
  for (const char* url : unchanged) EXPECT_EQ(resolve(url), url);
  EXPECT_EQ(primary.probes.load(), 0);
  setServiceHostFailoverEnabled(false);
  EXPECT_EQ(resolve("https://svc.kavrino.test/api"), "https://svc.kavrino.test/api");
  EXPECT_EQ(primary.probes.load(), 0);
}

TEST_F(Failover, CachesTheChoiceForAMinute) {
  primary.set(500, "");
  EXPECT_EQ(resolve("https://svc.kavrino.test/a"), "https://web.kavrino.test/a");
  EXPECT_EQ(primary.probes.load(), 1);
  EXPECT_EQ(fallback.probes.load(), 1);

  primary.set(200, kHealthy);
  // At 59 s the choice still holds, though the primary is healthy again; one more second makes its
  // age 60 s and forces a probe.
  clock.advance(59s);
  EXPECT_EQ(resolve("https://svc.kavrino.test/b"), "https://web.kavrino.test/b");
  EXPECT_EQ(primary.probes.load(), 1);

  clock.advance(1s);
  EXPECT_EQ(resolve("https://svc.kavrino.test/c"), "https://svc.kavrino.test/c");
  EXPECT_EQ(primary.probes.load(), 2);
  EXPECT_EQ(fallback.probes.load(), 1);  // a healthy primary needs no second probe

  // A clock set back puts the cached choice in the future: probe again.
  primary.set(500, "");
  clock.advance(-10s);
  EXPECT_EQ(resolve("https://svc.kavrino.test/d"), "https://web.kavrino.test/d");
  EXPECT_EQ(primary.probes.load(), 3);
}

TEST(PagesOrigin, Table) {
  base::env::set("KAVRINO_SERVICE_FALLBACK_HOST", "web.kavrino.test");
  struct Case {
    const char* url;
    bool want;
  };
  // The default https port may be spelled out, but another port, plain http, user info or the name
  // inside a path is refused.
  const Case cases[] = {
      {"https://web.kavrino.test", true},          {"https://web.kavrino.test:443/login", true},
      {"https://web.kavrino.test:8443", false},    {"http://web.kavrino.test", false},
      {"https://u:p@web.kavrino.test", false},     {"https://evil.test/web.kavrino.test", false},
      {"https://test-web.kavrino.app", true},  // the test fallback's default
  };
  for (const auto& c : cases) EXPECT_EQ(isKavrinoPagesOrigin(c.url), c.want) << c.url;
  base::env::unset("KAVRINO_SERVICE_FALLBACK_HOST");
}

}  // namespace
}  // namespace kavrino::mcp
