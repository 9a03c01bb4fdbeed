/*
 * Checks how a key and the environment select the site, how the mode cache ages, what the real
 * site fetch accepts, and how analytics posts behave. The cache tests replace the fetch with a
 * scripted answer and move a manual clock by hand, so the limits are tested to the second. The
 * fetch and poster tests run the real functions against a loopback server instead. Fetches and
 * posts run on tasks of their own, so tests wait for them to end, or poll the log, before judging
 * results. Environment variables, the clock and the cache are process-wide, so tests put them back
 * when they finish.
 */
#include "codex/supervision/site_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/net/loopback_fakes_test.h"
#include "base/net/url.h"
#include "mcp/host_settings.h"
#include "mcp/service_origin.h"

namespace kavrino::codex::supervision {
namespace {

using namespace std::chrono_literals;
using base::net::testing_support::LoopbackServer;

TEST(SiteAPIBase, FollowsTheKeyAndTheOverride) {
  base::env::set("KAVRINO_SERVICE_URL", "https://svc.kavrino.test");
  base::env::set("KAVRINO_SERVICE_TEST_URL", "https://test.kavrino.test");
  struct Case {
    const char* override;  // nullptr: unset
    const char* key;
    const char* gateway;
    const char* site;
  };
  // The override wins over the key and loses its outer spaces and trailing slashes. The site base
  // is the gateway base without a final "/ai": "/api/ai" becomes "/api", "/ai" becomes nothing,
  // and "/v2" stays as it is. Without an override, the trimmed key's prefix picks the test or the
  // live service, and an empty key goes to the live one.
  const Case cases[] = {
      {nullptr, " kavrino_test_abc ", "https://test.kavrino.test/api/ai", "https://test.kavrino.test/api"},
      {nullptr, "kavrino_live_abc", "https://svc.kavrino.test/api/ai", "https://svc.kavrino.test/api"},
      {nullptr, "", "https://svc.kavrino.test/api/ai", "https://svc.kavrino.test/api"},
      {" http://127.0.0.1:9/api/ai// ", "kavrino_test_abc", "http://127.0.0.1:9/api/ai", "http://127.0.0.1:9/api"},
      {"http://127.0.0.1:9/ai/", "", "http://127.0.0.1:9/ai", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9/v2", "kavrino_live_abc", "http://127.0.0.1:9/v2", "http://127.0.0.1:9/v2"},
      {"/", "kavrino_test_abc", "", ""},
  };
  for (const auto& c : cases) {
    if (c.override) base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", c.override);
    else base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
    EXPECT_EQ(mcp::codexKavrinoAIAPIGatewayBase(c.key), c.gateway) << c.key;
    EXPECT_EQ(mcp::codexSpendCheckpointSiteAPIBase(c.key), c.site) << c.key;
  }
  base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
  base::env::unset("KAVRINO_SERVICE_URL");
  base::env::unset("KAVRINO_SERVICE_TEST_URL");
}

// The mode cache on a manual clock with a scripted site.
class ModeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setClockForTesting(&clock_);
    // An entry left by an earlier test would carry its mode and fetch times into this one.
    resetCodexSpendCheckpointModesForTesting();
    base::env::unset("KAVRINO_SPEND_CHECKPOINT_MODE");
    saved_ = codexSpendModeSiteFetch;
    codexSpendModeSiteFetch = [this](const std::string&) {
      ++fetches_;
      std::lock_guard lock(mu_);
      return answer_;
    };
  }
  // The scripted fetch captures this fixture, so running fetches must end before it is replaced
  // and the fixture destroyed. The clock goes last because a fetch reads it when it ends.
  void TearDown() override {
    waitCodexSpendModeFetchesForTesting();
    codexSpendModeSiteFetch = saved_;
    base::env::unset("KAVRINO_SPEND_CHECKPOINT_MODE");
    base::setClockForTesting(nullptr);
  }
  void siteAnswers(std::optional<std::string> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // One call, then the fetch it may have started has ended.
  std::string modeFor(const std::string& key) {
    // The mode is read before the fetch it starts has ended, so a changed site answer shows in the
    // second call, not in this one.
    std::string m = codexSpendCheckpointModeFor(key);
    waitCodexSpendModeFetchesForTesting();
    return m;
  }

  base::ManualClock clock_;
  std::atomic<int> fetches_{0};
  // Guards answer_, which the test writes while a fetch may read it on another thread.
  std::mutex mu_;
  std::optional<std::string> answer_;
  std::function<std::optional<std::string>(const std::string&)> saved_;
};

TEST_F(ModeCache, EnvironmentWordDecidesWithoutTheSite) {
  // Outer spaces and capitals do not matter, and a recognised word returns before the cache is
  // touched, hence no fetch.
  base::env::set("KAVRINO_SPEND_CHECKPOINT_MODE", "  Enforce ");
  EXPECT_EQ(modeFor("kavrino_k"), "enforce");
  EXPECT_EQ(fetches_.load(), 0);
  // Neither is a mode word, so both are ignored as if the variable were unset.
  for (const char* word : {"1", "yes"}) {
    base::env::set("KAVRINO_SPEND_CHECKPOINT_MODE", word);
    siteAnswers("off");
    EXPECT_EQ(modeFor("kavrino_k"), "shadow") << word;  // the site decides, once fetched
    EXPECT_EQ(modeFor("kavrino_k"), "off") << word;
    // Empties the cache so that the second word also starts from "shadow" with a fetch due.
    resetCodexSpendCheckpointModesForTesting();
  }
}

TEST_F(ModeCache, EnforceLastsFifteenMinutesPastItsLastConfirmation) {
  siteAnswers("enforce");
  EXPECT_EQ(modeFor("kavrino_k"), "shadow");
  EXPECT_EQ(modeFor("kavrino_k"), "enforce");
  siteAnswers(std::nullopt);  // every later fetch fails
  // The calls at 5, 10 and 15 minutes each start a fetch that fails. At exactly 15 minutes the age
  // equals the limit and does not exceed it, so enforce still holds.
  for (int minute = 5; minute <= 15; minute += 5) {
    clock_.advance(5min);
    EXPECT_EQ(modeFor("kavrino_k"), "enforce") << minute;
  }
  clock_.advance(1s);
  EXPECT_EQ(modeFor("kavrino_k"), "shadow");
  // One success and three failures. The call at 15:01 starts nothing, since the last fetch ended
  // only a second earlier.
  EXPECT_EQ(fetches_.load(), 4);
  // A later success restores it at once.
  siteAnswers("enforce");
  clock_.advance(5min);
  // The call still sees the lapsed entry and starts the fetch that renews it; the next one reads
  // enforce.
  EXPECT_EQ(modeFor("kavrino_k"), "shadow");
  EXPECT_EQ(modeFor("kavrino_k"), "enforce");
}

TEST_F(ModeCache, RefetchesFiveMinutesAfterTheLastFetchEnded) {
  siteAnswers("off");
  codexSpendCheckpointModeFor("kavrino_k");
  // The count holds even if the first fetch has already ended: the clock has not moved, so its age
  // is 0.
  codexSpendCheckpointModeFor("kavrino_k");  // one fetch runs: no second
  waitCodexSpendModeFetchesForTesting();
  EXPECT_EQ(fetches_.load(), 1);
  EXPECT_EQ(modeFor("kavrino_k"), "off");
  // At 4:59 the entry is not yet due; one more second makes exactly 5 minutes, which is enough
  // because the comparison includes the limit.
  clock_.advance(4min + 59s);
  modeFor("kavrino_k");
  EXPECT_EQ(fetches_.load(), 1);
  clock_.advance(1s);
  modeFor("kavrino_k");
  EXPECT_EQ(fetches_.load(), 2);
  // A blank key reads the cache of its base (the same production base) and starts nothing.
  clock_.advance(10min);
  // The entry is 10 minutes old and would be due for a real key; the blank key alone prevents the
  // fetch.
  EXPECT_EQ(modeFor("  "), "off");
  EXPECT_EQ(fetches_.load(), 2);
}

TEST_F(ModeCache, TwentyConcurrentFirstCallsFetchOnce) {
  siteAnswers("shadow");
  std::vector<std::thread> callers;
  // One caller sets the inflight mark under the lock and the others see it. A caller arriving
  // after the fetch ended finds an age of 0 on the still clock, so it starts none either.
  for (int i = 0; i < 20; ++i) callers.emplace_back([] { codexSpendCheckpointModeFor("kavrino_test_many"); });
  for (auto& t : callers) t.join();
  waitCodexSpendModeFetchesForTesting();
  EXPECT_EQ(fetches_.load(), 1);
}

// The site fetch against a fake site: only a 200 answer with a mode word counts.
TEST(SiteFetch, ReadsOnlyARecognisedModeFromAnOkAnswer) {
  std::mutex mu;
  int status = 200;
  std::string body;
  LoopbackServer site([&](base::net::ResponseWriter& w, base::net::Request& r) {
    std::lock_guard lock(mu);
    // A wrong path gets a 404, so a mode that comes back also proves which URL was requested.
    if (r.path != "/api/desktop-runtime-config") return base::net::notFound(w);
    w.writeHeader(status);
    w.write(body);
  });
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want;
  };
  // Beyond a missing or unknown word, these cover a value that is not a string, a document that is
  // not an object, and a good body under status 500, which the status check refuses before
  // parsing.
  const Case cases[] = {
      {200, R"({"spend_checkpoint_mode":" Disabled "})", "off"},
      {200, R"({"spend_checkpoint_mode":"enforce","other":1})", "enforce"},
      {200, R"({"other":1})", std::nullopt},
      {200, R"({"spend_checkpoint_mode":"maybe"})", std::nullopt},
      {200, R"({"spend_checkpoint_mode":1})", std::nullopt},
      {200, R"(["enforce"])", std::nullopt},
      {204, "", std::nullopt},
      {500, R"({"spend_checkpoint_mode":"enforce"})", std::nullopt},
      // Past 16 KiB the body is cut, and what is left is no JSON object.
      {200, R"({"pad":")" + std::string(20000, 'x') + R"(","spend_checkpoint_mode":"enforce"})", std::nullopt},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      status = c.status;
      body = c.body;
    }
    // Calls the fetch directly, past the cache, so each case is one request with its own answer.
    EXPECT_EQ(codexSpendModeSiteFetch("http://" + site.address() + "/api"), c.want) << c.status << " " << c.body.substr(0, 50);
  }
}

// With the service host failover on, as in the server: the call names the configured site
// and probes nothing; the fetch reaches the site on the host the probes choose.
TEST(SiteFetch, FailoverProbesRunOnTheFetchNotOnTheCall) {
  std::mutex mu;
  std::vector<std::string> dialled;
  // Every product URL comes here, its host kept as the first path segment.
  LoopbackServer site([&](base::net::ResponseWriter& w, base::net::Request& r) {
    if (r.path == "/fallback.kavrino.test/api/connection-health") {
      return base::net::writeJSON(w, 200, nlohmann::ordered_json{{"service", "kavrino"}, {"environment", "prod"}});
    }
    if (r.path == "/fallback.kavrino.test/api/desktop-runtime-config") {
      return base::net::writeJSON(w, 200, nlohmann::ordered_json{{"spend_checkpoint_mode", "enforce"}});
    }
    // Covers the configured host's health check too, which makes the failover move on to the
    // fallback host.
    w.writeHeader(503);
  });
  base::net::setURLRewriterForTesting([&](const std::string& url) {
    auto u = base::net::parseURL(url);
    if (!u) return url;
    std::lock_guard lock(mu);
    dialled.push_back(u->host + u->path);
    return "http://127.0.0.1:" + std::to_string(site.port()) + "/" + u->host + u->path;
  });
  base::env::set("KAVRINO_SERVICE_URL", "https://svc.kavrino.test");
  base::env::set("KAVRINO_SERVICE_FALLBACK_HOST", "fallback.kavrino.test");
  base::env::unset("KAVRINO_SPEND_CHECKPOINT_MODE");
  // A host choice remembered from earlier would skip the probes this test expects to see.
  mcp::resetServiceOriginCacheForTesting();
  mcp::setServiceHostFailoverEnabled(true);
  resetCodexSpendCheckpointModesForTesting();
  auto saved = codexSpendModeSiteFetch;
  std::string fetchedBase;
  // Records the base and goes nowhere near the network, so any entry in dialled would have come
  // from the mode call itself.
  codexSpendModeSiteFetch = [&](const std::string& siteBase) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    fetchedBase = siteBase;
    return std::nullopt;
  };

  EXPECT_EQ(codexSpendCheckpointModeFor("kavrino_live_k"), "shadow");
  waitCodexSpendModeFetchesForTesting();
  {
    std::lock_guard lock(mu);
    // Failover is on, yet nothing was dialled and the base still names the configured host, not
    // the fallback.
    EXPECT_EQ(dialled, std::vector<std::string>{});
    EXPECT_EQ(fetchedBase, "https://svc.kavrino.test/api");
  }

  codexSpendModeSiteFetch = saved;
  // Made without holding mu, because the rewriter takes mu for each URL and would block. The
  // result is enforce although the configured host answers 503.
  EXPECT_EQ(codexSpendModeSiteFetch("https://svc.kavrino.test/api"), "enforce");
  {
    std::lock_guard lock(mu);
    // The configured host fails its health check, the fallback passes, and only then is the
    // configuration read, from the fallback.
    EXPECT_EQ(dialled, (std::vector<std::string>{"svc.kavrino.test/api/connection-health",
                                                 "fallback.kavrino.test/api/connection-health",
                                                 "fallback.kavrino.test/api/desktop-runtime-config"}));
  }

  mcp::setServiceHostFailoverEnabled(false);
  mcp::resetServiceOriginCacheForTesting();
  // The recorded fetch left an entry for this base marked as just fetched, which would hold back a
  // fetch in a later test.
  resetCodexSpendCheckpointModesForTesting();
  base::net::setURLRewriterForTesting(nullptr);
  base::env::unset("KAVRINO_SERVICE_URL");
  base::env::unset("KAVRINO_SERVICE_FALLBACK_HOST");
}

TEST(AnalyticsPoster, BlankKeySendsNothingAndAFailureIsLoggedOnce) {
  char tmpl[] = "/tmp/kavrino-analytics-log-XXXXXX";
  int fd = ::mkstemp(tmpl);
  // Sends the log to a temporary file, since the poster returns nothing and the log is where a
  // failed post shows.
  base::log::setStderrForTesting(fd);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  LoopbackServer site([&](base::net::ResponseWriter& w, base::net::Request& r) {
    {
      std::lock_guard lock(mu);
      // Keeps the key header and the body together, so a single comparison checks that the key was
      // trimmed and the event arrived unchanged.
      got.push_back(r.headers.get("X-Kavrino-API-Key") + " " + r.readBody(1 << 20).value_or(""));
    }
    cv.notify_all();
    w.writeHeader(500);
  });
  // The poster takes its site from the gateway override, here the loopback server with "/ai"
  // removed.
  base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://" + site.address() + "/api/ai");
  codexAnalyticsEventPoster("   ", nlohmann::ordered_json{{"event_type", "dropped"}});
  codexAnalyticsEventPoster(" kavrino_k ", nlohmann::ordered_json{{"event_type", "sent"}});
  auto logged = [&] {
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The post runs on its own task, so the log is polled for up to 30 s (3000 times 10 ms). The
  // status line is written after the answer came back, so the request is in got by then.
  for (int i = 0; i < 3000 && logged().find("analytics post status=500") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"(kavrino_k {"event_type":"sent"})");
  }
  std::string text = logged();
  const std::string line = "[CODEX][SPEND-CHECKPOINT] analytics post status=500";
  auto first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searches on from the end of the first match, so a second failure line, as a retry would leave,
  // fails the test.
  EXPECT_EQ(text.find(line, first + line.size()), std::string::npos);
  base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
  // Done before the descriptor is closed, so that no later log line is written to it.
  base::log::setStderrForTesting(-1);
  ::close(fd);
  ::unlink(tmpl);
}

}  // namespace
}  // namespace kavrino::codex::supervision
