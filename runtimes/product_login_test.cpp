/*
 * Runs the login callback and status handlers against a loopback server that plays the product's
 * site. The fixture redirects outgoing URLs to that server, records the origin that was meant and
 * the request that arrived, sends log output to a temporary file, and clears the in-memory stores
 * around each test. A test sets the site's answers, drives the handlers through callback and poll,
 * and compares pages, JSON bodies, log text and recorded requests. The expiry checks use the store
 * functions directly with a manual clock.
 */
#include "runtimes/product_login.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/net/loopback_fakes_test.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "runtimes/recording_writer_for_testing.h"

namespace kavrino::runtimes {
namespace product_login_test {

// The shortest way to a valid code: 64 hexadecimal digits. Tests drop, add or swap one character
// to make it invalid.
const std::string kCode(64, 'a');
// Must begin with "kavrino_", or the handlers refuse it as an invalid key.
const std::string kKey = "kavrino_live_key_1234567890";

// The product's site on loopback. Every outgoing URL is sent to it; the host the client
// meant to dial is recorded, so a test can tell that an untrusted host was never called.
class ProductSite : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<base::net::testing_support::LoopbackServer>(
        [this](base::net::ResponseWriter& w, base::net::Request& r) {
          std::string body = r.readBody(1 << 20).value_or("");
          // Tests in other processes may reach this port (one they had just freed and
          // probe): only the site's own routes are recorded.
          if (base::startsWith(r.path, "/api/")) {
            // The test thread waits inside the handler for this answer, so the server runs on
            // another thread and the records need the lock.
            std::lock_guard lock(mu);
            requests.push_back(r.method + " " + r.target + " " + body);
          }
          if (r.path == "/api/desktop-login/redeem") {
            // Sent with every redeem answer but meant for the 302 case, where the page must report
            // the 302 itself and not the result of following it.
            w.header().set("Location", "https://evil.test/");
            return base::net::writeJSON(w, redeemStatus, redeemAnswer);
          }
          base::net::writeJSON(w, 200, statusAnswer);
        });
    // Keeps path and query but swaps the origin for the loopback port, so no real host is
    // contacted. Only the intended origin is recorded, with the letter case it was given.
    base::net::setURLRewriterForTesting([this](const std::string& url) {
      auto u = base::net::parseURL(url);
      std::lock_guard lock(mu);
      dialled.push_back(u ? u->scheme + "://" + u->hostPort() : url);
      return "http://127.0.0.1:" + std::to_string(site->port()) + (u ? u->path + (u->hasQuery ? "?" + u->query : "") : "");
    });
    logPath = "/tmp/kavrino-product-login-" + std::to_string(::getpid()) + ".log";
    // The process id in the name keeps parallel test processes apart, and truncation drops the
    // lines of the test before.
    logFd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(logFd);
    resetKavrinoLoginResultsForTesting();
  }
  void TearDown() override {
    // The rewriter uses the site's port, so it must be removed before the site is.
    base::net::setURLRewriterForTesting(nullptr);
    // Members are destroyed in reverse order, which would leave the site, declared first, alive
    // after the mutex and lists its handler uses. Resetting it here ends it while they still
    // exist.
    site.reset();
    // Logging must let go of the descriptor before it is closed; otherwise later lines would go to
    // a closed or reused number.
    base::log::setStderrForTesting(-1);
    ::close(logFd);
    ::unlink(logPath.c_str());
    resetKavrinoLoginResultsForTesting();
  }
  // The query is passed on as it stands, so callers must escape values that hold "&", "#" or
  // blanks.
  route_testing::RecordingWriter callback(const std::string& query, const std::string& method = "GET") {
    return route_testing::call(handleSetupKavrinoLoginCallback, method, query);
  }
  route_testing::RecordingWriter poll(const std::string& query) {
    return route_testing::call(handleSetupKavrinoLoginStatus, "GET", query);
  }
  size_t requestCount() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::string log() {
    std::ifstream in(logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<base::net::testing_support::LoopbackServer> site;
  std::mutex mu;
  std::vector<std::string> requests, dialled;  // guarded by mu
  // What the site answers to a redeem and to a status request. Tests change these between calls,
  // never while a request is running.
  int redeemStatus = 200;
  base::Json redeemAnswer = {{"api_key", kKey}};
  base::Json statusAnswer = {{"status", "pending"}};
  std::string logPath;
  int logFd = -1;
};

TEST_F(ProductSite, CallbackRedeemsOnlyAtTrustedOrigins) {
  struct Case {
    std::string siteURL;
    int status;
    std::string dialled;  // empty: nothing may be sent
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 200, "https://kavrino.com", ""},
      {"https://kavrino.com:8443/login/path?x=1#frag", 200, "https://kavrino.com:8443", ""},
      {"https://test.kavrino.com", 200, "https://test.kavrino.com", ""},
      {"https://eu.app.KAVRINO.com/", 200, "https://eu.app.KAVRINO.com", ""},
      {"https://web.kavrino.app", 200, "https://web.kavrino.app", ""},
      {"https://test-web.kavrino.app:443/x", 200, "https://test-web.kavrino.app:443", ""},
      {"https://web.kavrino.app:8443", 502, "", "untrusted Kavrino login origin"},
      {"http://kavrino.com", 502, "", "untrusted Kavrino login origin"},
      {"https://kavrino.com.evil.test", 502, "", "untrusted Kavrino login origin"},
      {"https://kavrino.com@evil.test", 502, "", "untrusted Kavrino login origin"},
      {"https://user:pw@kavrino.com", 502, "", "untrusted Kavrino login origin"},
      {"kavrino.com", 502, "", "invalid Kavrino login origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.siteURL);
    {
      // The lock must end with this block: the callback below makes the rewriter and the site's
      // handler take the same mutex, and holding it would block them for good.
      std::lock_guard lock(mu);
      requests.clear();
      dialled.clear();
    }
    auto w = callback("state=s1&exchange_code=" + kCode + "&site_url=" + base::net::queryEscape(c.siteURL));
    EXPECT_EQ(w.status, c.status);
    std::lock_guard lock(mu);
    if (c.dialled.empty()) {
      EXPECT_TRUE(requests.empty());
      EXPECT_NE(w.body.find("<p class=\"error\">" + c.message + "</p>"), std::string::npos) << w.body;
    } else {
      // Exactly one origin was dialled, and it is the one expected, without path, query or
      // fragment.
      EXPECT_EQ(dialled, std::vector<std::string>{c.dialled});
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0], "POST /api/desktop-login/redeem {\"exchange_code\":\"" + kCode + "\"}");
      EXPECT_NE(w.body.find("Kavrino is connected"), std::string::npos);
    }
  }
}

TEST_F(ProductSite, CallbackPagesCarryNoSecretAndRefuseWhatTheyMust) {
  // The desktop polls its login's state: a callback for it is logged as that login's.
  ASSERT_EQ(poll("state=state-abcdefghijk").status, 200);
  // The blanks around the code show that it is trimmed before its length is checked.
  auto w = callback("state=state-abcdefghijk&exchange_code=%20" + kCode + "%20");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(base::startsWith(w.headers.get("Content-Security-Policy"), "default-src 'none'; style-src 'sha256-"));
  EXPECT_FALSE(w.headers.has("Location"));
  EXPECT_FALSE(w.headers.has("Set-Cookie"));
  EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin"));
  // The key, the code and the full state must be missing from both page and log. The log may still
  // show the state's first eight characters, "state-ab", which is checked after the loop.
  for (const std::string& secret : {kKey, kCode, std::string("state-abcdefghijk")}) {
    EXPECT_EQ(w.body.find(secret), std::string::npos);
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log().find("state-ab"), std::string::npos);

  struct Case {
    std::string query, method;
    int status;
    std::string message;
  };
  // The codes have 63 digits, 65 digits, and 64 characters starting with a "g". The HEAD and POST
  // cases carry a valid query, so the method alone gets them refused.
  const std::vector<Case> cases = {
      {"exchange_code=" + kCode, "GET", 400, "Missing login state. Return to Kavrino Studio and try again."},
      {"state=s&exchange_code=" + kCode.substr(1), "GET", 400, "No valid Kavrino login code was provided."},
      {"state=s&exchange_code=" + kCode + "a", "GET", 400, "No valid Kavrino login code was provided."},
      {"state=s&exchange_code=g" + kCode.substr(1), "GET", 400, "No valid Kavrino login code was provided."},
      {"state=s&exchange_code=" + kCode, "HEAD", 405, "Method not allowed"},
      {"state=s&exchange_code=" + kCode, "POST", 405, "Method not allowed"},
  };
  size_t before = requestCount();
  for (const auto& c : cases) {
    auto page = callback(c.query, c.method);
    EXPECT_EQ(page.status, c.status) << c.query;
    EXPECT_NE(page.body.find("<title>Kavrino Login Failed</title>"), std::string::npos);
    EXPECT_NE(page.body.find(c.message), std::string::npos) << c.query;
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
  }
  // All these requests are refused before the site is asked, so the count has not moved.
  EXPECT_EQ(requestCount(), before);
}

TEST_F(ProductSite, SiteRefusalsShowOnThePageAndStoreNothing) {
  struct Case {
    int status;
    base::Json answer;
    std::string shown;
  };
  // The redirect carries no error text, so the page shows the status number. The markup in the
  // second answer must arrive escaped, the blank error counts as none, and the last case is a 200
  // whose key has the wrong prefix.
  const std::vector<Case> cases = {
      {302, base::Json::object(), "Kavrino login code redeem failed (302)"},
      {400, {{"error", "<img src=x onerror=alert(1)>"}}, "&lt;img src=x onerror=alert(1)&gt;"},
      {500, {{"error", "  "}}, "Kavrino login code redeem failed (500)"},
      {200, {{"api_key", "sk-not-ours"}}, "Kavrino login code returned an invalid key"},
  };
  for (const auto& c : cases) {
    redeemStatus = c.status;
    redeemAnswer = c.answer;
    size_t before = requestCount();
    auto w = callback("state=s2&exchange_code=" + kCode);
    EXPECT_EQ(w.status, 502);
    EXPECT_NE(w.body.find("<p class=\"error\">" + c.shown + "</p>"), std::string::npos) << w.body;
    EXPECT_EQ(requestCount(), before + 1);  // a redirect is not followed
    // Polling without a site_url reads the in-memory store, so "pending" shows that the failed
    // redeem stored no key under this state.
    EXPECT_EQ(poll("state=s2").body, "{\"status\":\"pending\"}\n");
  }
}

TEST_F(ProductSite, KeyIsHandedOutOnceAndExpires) {
  ASSERT_EQ(callback("state=s3&exchange_code=" + kCode).status, 200);
  std::vector<std::future<std::string>> polls;
  // Twenty polls race for one stored key. A take that searched and erased under separate locks
  // could hand it to two of them.
  for (int i = 0; i < 20; ++i) polls.push_back(std::async(std::launch::async, [&] { return poll("state=s3").body; }));
  int complete = 0;
  for (auto& p : polls) {
    std::string body = p.get();
    if (body == "{\"status\":\"complete\",\"api_key\":\"" + kKey + "\"}\n") ++complete;
    else EXPECT_EQ(body, "{\"status\":\"pending\"}\n");
  }
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(poll("").status, 400);
  EXPECT_EQ(poll("").body, "Missing state\n");
  EXPECT_EQ(route_testing::call(handleSetupKavrinoLoginStatus, "POST", "state=s3").status, 405);

  // The manual clock is set before the keys are stored, so their receipt times come from it and
  // the ages below are exact.
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  putKavrinoLoginResult("s4", kKey);
  putKavrinoLoginResult("s5", kKey);
  clock.advance(std::chrono::seconds(600));
  EXPECT_TRUE(takeKavrinoLoginResult(" s4 "));  // 600 s old: still good
  // Both keys were stored at the same moment, so "s5" is now 601 s old and is refused, one second
  // after "s4" was still accepted.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(takeKavrinoLoginResult("s5"));
  // The clock is a local variable, so it must be withdrawn before the test returns or later code
  // would read a dead object.
  base::setClockForTesting(nullptr);
}

TEST_F(ProductSite, PollWithSiteAsksTheSite) {
  struct Case {
    base::Json answer;
    int status;
    std::string body;
  };
  // An empty and an unfamiliar status both reach the desktop as "pending". A "complete" with a key
  // of the wrong form becomes a 502 and the key is not passed on.
  const std::vector<Case> cases = {
      {{{"status", "complete"}, {"api_key", kKey}}, 200, "{\"status\":\"complete\",\"api_key\":\"" + kKey + "\"}\n"},
      {{{"status", ""}}, 200, "{\"status\":\"pending\"}\n"},
      {{{"status", "expired"}}, 200, "{\"status\":\"pending\"}\n"},
      {{{"status", "complete"}, {"api_key", "bad"}}, 502,
       "{\"status\":\"error\",\"error\":\"Kavrino login returned an invalid key\"}\n"},
  };
  for (const auto& c : cases) {
    statusAnswer = c.answer;
    auto w = poll("state=a%20b&site_url=https://test.kavrino.com/x");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  {
    std::lock_guard lock(mu);
    // The handler decodes "a%20b" to "a b", and the outgoing request encodes it again as "a+b".
    // The blank at the end precedes the empty body in the recorded line.
    EXPECT_EQ(requests.back(), "GET /api/desktop-login/status?state=a+b ");
  }
  // An untrusted origin is reported as JSON here, since the desktop and not a browser reads this
  // route.
  EXPECT_EQ(poll("state=s&site_url=http://kavrino.com").body,
            "{\"status\":\"error\",\"error\":\"untrusted Kavrino login origin\"}\n");
}

}  // namespace product_login_test
}  // namespace kavrino::runtimes
