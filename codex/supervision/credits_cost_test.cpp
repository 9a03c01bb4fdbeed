/*
 * Follows a turn's credit charge from the backend's notifications to the cost messages sent to the
 * chat. The first tests feed JSON straight to the extractor and to the capture that removes
 * duplicates. The lookup fixture then runs the real HTTP fetch against a loopback server. The poll
 * fixture replaces the fetch and the sleep, which are global function objects, with scripted ones,
 * and has to put them back because other tests in the process share them. The last test covers the
 * choice of the first figure and the prefetcher.
 */
#include "codex/supervision/credits_cost.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/net/loopback_fakes_test.h"
#include "base/sync.h"

namespace kavrino::codex::supervision {
namespace credits_cost_test {

using namespace std::chrono_literals;
using base::Json;
using base::net::testing_support::LoopbackServer;

// Collects what the turn's stream callback was sent.
struct Sent {
  std::mutex mu;
  std::vector<desktopwire::StreamMessage> messages;
  // The lambda holds `this`, so a Sent must outlive every copy of the callback it hands out.
  session::StreamCallback callback() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
    };
  }
  // Messages of other types are passed over. A cost message whose credits_charged is absent or not
  // a number makes get<double> throw, which fails the test.
  std::vector<double> costs() {
    std::lock_guard lock(mu);
    std::vector<double> out;
    for (const auto& m : messages) {
      if (m.Type == "kavrino_credits_cost") out.push_back(Json::parse(m.Content)["credits_charged"].get<double>());
    }
    return out;
  }
};

TEST(CreditsCost, ChargesFromNotifications) {
  // An empty credits means that no charge may be reported. The rows cover an amount given as a
  // number or as padded text, an id that falls back from response.id to responseId to id, and
  // amounts that must be refused: zero, negative, boolean, unparsable text, and "Inf" or "1e999",
  // which no finite double can hold.
  struct Case {
    const char* method;
    const char* params;
    std::optional<double> credits;
    std::string id;
  } cases[] = {
      {"codex/event", R"({"event":{"type":"response.completed","response":{"id":"resp_1","metadata":{"credits_charged":" 0.25 "}}}})", 0.25, "resp_1"},
      {" response.completed ", R"({"response":{"metadata":{"credits_charged":2}},"responseId":"r2"})", 2, "r2"},
      {"codex/event", R"({"event":{"type":"response.completed","metadata":{"credits_charged":1.5}},"id":"p"})", 1.5, "p"},
      {"codex/event", R"({"event":{"type":"response.created","response":{"metadata":{"credits_charged":1}}}})", std::nullopt, ""},
      {"response.completed", R"({"response":{"metadata":{"credits_charged":0}}})", std::nullopt, ""},
      {"response.completed", R"({"response":{"metadata":{"credits_charged":-3}}})", std::nullopt, ""},
      {"response.completed", R"({"response":{"metadata":{"credits_charged":"abc"}}})", std::nullopt, ""},
      {"response.completed", R"({"response":{"metadata":{"credits_charged":"Inf"}}})", std::nullopt, ""},
      {"response.completed", R"({"response":{"metadata":{"credits_charged":"1e999"}}})", std::nullopt, ""},
      {"response.completed", R"({"response":{"metadata":{"credits_charged":true}}})", std::nullopt, ""},
      {"response.completed", R"({})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = extractCodexKavrinoCreditsCostNotification(c.method, Json::parse(c.params));
    ASSERT_EQ(got.has_value(), c.credits.has_value()) << c.params;
    // Both sides are known to agree on presence here, so an empty result ends the row before
    // either optional is dereferenced.
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->credits, *c.credits) << c.params;
    EXPECT_EQ(got->responseID, c.id) << c.params;
  }
}

TEST(CreditsCost, CaptureCountsEachResponseOnce) {
  codexCreditsCapture capture;
  const Json withID = Json::parse(R"({"response":{"id":"r1","metadata":{"credits_charged":0.5}}})");
  // The two notifications without an id carry the same charge and differ just in "n", so a capture
  // that compared amounts alone would lose one of them.
  const Json noIDa = Json::parse(R"({"response":{"metadata":{"credits_charged":0.25}},"n":1})");
  const Json noIDb = Json::parse(R"({"n":2,"response":{"metadata":{"credits_charged":0.25}}})");
  EXPECT_EQ(capture.observe("response.completed", withID), 0.5);
  EXPECT_FALSE(capture.observe("response.completed", withID));
  EXPECT_EQ(capture.observe("response.completed", noIDa), 0.25);
  EXPECT_EQ(capture.observe("response.completed", noIDb), 0.25);  // told apart by the fingerprint
  // Parsing the dump again builds a separate object with equal content, which shows that a repeat
  // is recognised by content and not by object identity.
  EXPECT_FALSE(capture.observe("response.completed", Json::parse(noIDa.dump())));
  EXPECT_FALSE(capture.observe("thread/tokenUsage/updated", Json::parse(R"({"x":1})")));
  // 0.5 + 0.25 + 0.25 = 1.0 over three responses; the two repeats and the notification without a
  // charge add to neither figure. These amounts are exact in binary, so the comparisons above need
  // no tolerance.
  EXPECT_DOUBLE_EQ(capture.total(), 1.0);
  EXPECT_EQ(capture.count(), 3);
  // Key order does not change the fingerprint.
  EXPECT_EQ(codexKavrinoCreditsNotificationFingerprint("m", Json::parse(R"({"a":1,"b":{"c":2,"d":3}})")),
            codexKavrinoCreditsNotificationFingerprint(" m ", Json::parse(R"({"b":{"d":3,"c":2},"a":1})")));
}

class CreditsLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL ends in a slash on purpose: the request target checked below must still have a
    // single slash before "credits".
    base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://" + server_.address() + "/api/ai/");
  }
  void TearDown() override { base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL"); }
  std::mutex mu_;
  // Served from the front, one per request; once the queue is empty the server answers 404 with
  // "{}".
  std::deque<std::pair<int, std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> seen_;  // (target, key)
  // Declared last, so the mutex and both containers that the handler uses exist before the server
  // starts and are destroyed after it.
  LoopbackServer server_{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    std::pair<int, std::string> a{404, "{}"};
    {
      // Recording the request and taking its answer happen under one lock, so the order in seen_
      // matches the order in which answers were handed out.
      std::lock_guard lock(mu_);
      seen_.emplace_back(r.target, r.headers.get("X-Kavrino-API-Key"));
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    w.writeHeader(a.first);
    w.write(a.second);
  }};
};

TEST_F(CreditsLookup, ReadsTheTurnsChargeWithTheKey) {
  answers_ = {
      {200, R"({"found":true,"credits_charged":1.25})" + std::string(100 * 1024, ' ')},  // read in part, still good
      {200, R"({"found":false,"credits_charged":2})"},
      {200, R"({"found":true,"credits_charged":0})"},
      {200, "not json"},
      {500, "{}"},
      {404, "{}"},
  };
  // The padding around key and turn id must be gone on the wire, where the colon of "chat:3"
  // becomes %3A.
  EXPECT_EQ(fetchCodexKavrinoCreditsCostForTurn(" key-1 ", " chat:3 "), 1.25);
  // One pass for each remaining answer: not found, a zero charge, a body that is not JSON, and the
  // statuses 500 and 404. None of them may yield a figure.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fetchCodexKavrinoCreditsCostForTurn("key-1", "chat:3")) << i;
  // A blank key or an empty turn id must stop the lookup before any request, which is why six
  // requests are expected for eight calls.
  EXPECT_FALSE(fetchCodexKavrinoCreditsCostForTurn(" ", "chat:3"));
  EXPECT_FALSE(fetchCodexKavrinoCreditsCostForTurn("key-1", ""));
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 6u);
  EXPECT_EQ(seen_[0].first, "/api/ai/credits/request?turn_id=chat%3A3");
  EXPECT_EQ(seen_[0].second, "key-1");
}

// The poll on a scripted lookup, with the pauses recorded instead of waited.
class CreditsPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the replacement, since these are the process's own functions and later tests
    // rely on them.
    savedFetch_ = fetchCodexKavrinoCreditsCostForTurn;
    savedSleep_ = codexCreditsSleep;
    fetchCodexKavrinoCreditsCostForTurn = [this](const std::string& key, const std::string& turn) {
      std::lock_guard lock(mu_);
      lookups_.emplace_back(key, turn);
      // A script that has run out acts like a lookup that found nothing, so a case lists just the
      // figures it needs.
      if (figures_.empty()) return std::optional<double>();
      auto f = figures_.front();
      figures_.pop_front();
      return f;
    };
    // Returns at once, so a poll whose pauses add up to 48 seconds (2 + 18 + 28) finishes without
    // waiting.
    codexCreditsSleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      return true;
    };
  }
  void TearDown() override {
    // The scripted functions capture this fixture; left in place, they would point at a destroyed
    // object.
    fetchCodexKavrinoCreditsCostForTurn = savedFetch_;
    codexCreditsSleep = savedSleep_;
  }
  std::mutex mu_;
  std::deque<std::optional<double>> figures_;
  std::vector<std::pair<std::string, std::string>> lookups_;
  std::vector<std::chrono::milliseconds> pauses_;
  Sent sent_;
  decltype(fetchCodexKavrinoCreditsCostForTurn) savedFetch_;
  decltype(codexCreditsSleep) savedSleep_;
};

TEST_F(CreditsPoll, ConfirmPassTopsUpOnceAndSettles) {
  // The lookup reports the turn's whole charge, and the poll sends what is new. With 1.0 already
  // sent, the first 1.2 produces a message of 0.2, and the two repeats of 1.2 produce none.
  figures_ = {1.2, 1.2, 1.2};
  confirmKavrinoCreditsCostDeltaWith("k", "b", "t", sent_.callback(), {}, 1.0);
  ASSERT_EQ(sent_.costs().size(), 1u);
  // 1.2 - 1.0 is not exactly 0.2 in binary floating point, hence the tolerance.
  EXPECT_NEAR(sent_.costs()[0], 0.2, 1e-9);
  EXPECT_EQ(lookups_.size(), 3u);  // the first attempt reuses the emitted figure
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{2s, 18s, 28s}));
}

TEST_F(CreditsPoll, LadderStops) {
  struct Case {
    std::deque<std::optional<double>> figures;
    bool fullLadder;
    double previous;
    std::string stop;
    int attempts;
    // The amounts sent, each the rise over the highest figure so far: 0.7 and then 0.9, starting
    // from 0, give 0.7 and 0.2.
    std::vector<double> emitted;
  } cases[] = {
      {{}, false, 0, "not_found", 4, {}},
      {{}, true, 0, "ladder_exhausted", 5, {}},
      // A lower figure is never emitted and cannot settle below the high-water mark.
      {{0.5, 0.5, 0.5, 0.5, 0.5}, false, 1.0, "ladder_exhausted", 5, {}},
      {{std::nullopt, 0.7, 0.9, 0.9, 0.9}, false, 0, "settled", 4, {0.7, 0.2}},
  };
  for (auto& c : cases) {
    // Assignment also drops what the previous case left unread; the settled case, for one, stops
    // after four of its five figures.
    figures_ = c.figures;
    Sent sent;
    auto r = pollKavrinoCreditsCostAfterTurn("k", "b", "t", sent.callback(), "from async lookup", c.previous,
                                             {nullptr, c.fullLadder});
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_EQ(r.attempts, c.attempts);
    auto costs = sent.costs();
    ASSERT_EQ(costs.size(), c.emitted.size()) << c.stop;
    for (size_t i = 0; i < costs.size(); ++i) EXPECT_NEAR(costs[i], c.emitted[i], 1e-9);
  }
}

TEST_F(CreditsPoll, InitialFigureAndPrefetch) {
  EXPECT_EQ(selectCodexKavrinoCreditsInitialCost(true, true, 2, 3).source, "captured backend events");
  EXPECT_EQ(selectCodexKavrinoCreditsInitialCost(false, true, 2, 3).source, "prefetch");
  // A zero amount is not chosen even though its source is flagged as present.
  EXPECT_FALSE(selectCodexKavrinoCreditsInitialCost(true, false, 0, 0).chosen);

  base::OneShotEvent release;
  // The lookup blocks until the event fires, so the test can look at the prefetcher while a fetch
  // is certainly unfinished. The lambda borrows `release`, which is why the read below has to
  // complete before the test returns.
  auto prefetch = std::make_shared<kavrinoCreditsPrefetcher>([&]() -> std::optional<double> {
    release.wait();
    return 4.5;
  });
  EXPECT_FALSE(prefetch->pendingRead());
  prefetch->flush();  // not wanted yet
  EXPECT_FALSE(prefetch->pendingRead());
  // After the trigger a flush leaves a read pending, and a second flush must not disturb it.
  prefetch->trigger();
  prefetch->flush();
  prefetch->flush();
  auto reader = prefetch->pendingRead();
  ASSERT_TRUE(reader);
  EXPECT_EQ(prefetch->value(), std::make_pair(0.0, false));  // never waits
  // Has to come before the read: until the event fires, the lookup has no figure for the reader to
  // return.
  release.fire();
  EXPECT_EQ(reader(), 4.5);
  EXPECT_EQ(prefetch->value(), std::make_pair(4.5, true));
}

}  // namespace credits_cost_test
}  // namespace kavrino::codex::supervision
