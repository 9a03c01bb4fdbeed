/*
 * Runs the waiver code against a scripted gateway on loopback and checks the requests it receives,
 * the pauses between attempts and the messages sent to the desktop. The fixture points the base
 * URL at its own server and replaces the sleep function, so retries take no real time. A test
 * queues answers, runs the waiver and then reads what the handler, the sleep stub and the emitter
 * have recorded. Those run on different threads, so they share one mutex.
 */
#include "codex/supervision/loop_waiver.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/net/loopback_fakes_test.h"
#include "base/sync.h"
#include "codex/supervision/credits_cost.h"
#include "runtimes/codex_runtime_test_support.h"
#include "session/session.h"

namespace kavrino::codex::supervision {
namespace loop_waiver_test {

using namespace std::chrono_literals;
using base::Json;
using base::net::testing_support::LoopbackServer;

struct Answer {
  int status;  // 0: drop the connection
  std::string body;
};

// The gateway's waive route on loopback, the retry pauses recorded instead of waited.
class LoopWaiver : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://" + server_.address() + "/api/ai");
    savedSleep_ = codexCreditsSleep;
    // Returning true reports a completed pause; false would make the retry loop stop early.
    codexCreditsSleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      return true;
    };
  }
  void TearDown() override {
    codexCreditsSleep = savedSleep_;
    base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
  }
  // The emitter can be called from the detached waiver task, hence the lock.
  session::StreamCallback emit() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(m));
    };
  }
  // The inputs are chosen to show the conversions: a padded turn id, a fingerprint over the 160
  // limit, and calls above repeats so that 9 wins over 3.
  codexLoopWaiverRequest request() {
    codexDegenerationVerdict v;
    v.guard = "no_progress";
    v.calls = 9;
    v.repeats = 3;
    v.fingerprint = std::string(200, 'f');
    v.cutoffAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    return codexLoopWaiverRequestFromVerdict(" chat:7 ", v).first;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : sent_) out.push_back(m.Type);
    return out;
  }

  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Json> bodies_;
  std::vector<std::string> keys_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<desktopwire::StreamMessage> sent_;
  decltype(codexCreditsSleep) savedSleep_;
  // Declared last so that the members its handler uses are built before the server starts and
  // destroyed after it is gone.
  LoopbackServer server_{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = r.body->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    // This answer is used once the queue is empty. It can be retried, so a case with no answers
    // runs through all of its attempts.
    Answer a{502, "{}"};
    {
      std::lock_guard lock(mu_);
      if (r.target == "/api/ai/credits/waive") bodies_.push_back(Json::parse(body));
      // Recorded for any route, which makes the number of keys the number of requests received.
      keys_.push_back(r.headers.get("X-Kavrino-API-Key"));
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    if (a.status == 0) {  // a transport failure: the answer ends short of its length
      // A hundred bytes are promised and two are sent, so the client sees a broken transfer and
      // not a short valid answer.
      w.header().set("Content-Length", "100");
      w.writeHeader(200);
      w.write("{}");
      return;
    }
    w.writeHeader(a.status);
    w.write(a.body);
  }};
};

TEST_F(LoopWaiver, RequestsAreBuiltFromTheStop) {
  auto r = request();
  EXPECT_EQ(r.turnID, "chat:7");
  EXPECT_EQ(r.guard, "no_progress");
  EXPECT_EQ(r.cutoffMS, 1700000000123);
  EXPECT_EQ(r.fingerprint, std::string(157, 'f') + "...");
  EXPECT_EQ(r.repeats, 9);
  // A default verdict has no cutoff and an empty guard; the checks below use the first fact and
  // then the second.
  codexDegenerationVerdict noCutoff;
  EXPECT_FALSE(codexLoopWaiverRequestFromVerdict("chat:7", noCutoff).second);
  noCutoff.cutoffAt = std::chrono::system_clock::now();
  EXPECT_FALSE(codexLoopWaiverRequestFromVerdict(" ", noCutoff).second);
  EXPECT_EQ(codexLoopWaiverRequestFromVerdict("t", noCutoff).first.guard, "repeat_cycle");

  // Five milliseconds after the epoch is enough to count as a cutoff; only the default time point
  // is refused.
  auto [thrash, ok] = codexApplyPatchThrashWaiverRequest("t", std::chrono::system_clock::time_point(5ms), 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(thrash.guard, "apply_patch_thrash");
  EXPECT_EQ(thrash.fingerprint, "apply_patch refusals=3");
  EXPECT_EQ(thrash.repeats, 3);
  EXPECT_EQ(thrash.cutoffMS, 5);
  EXPECT_FALSE(codexApplyPatchThrashWaiverRequest("t", {}, 3).second);
}

TEST_F(LoopWaiver, OutcomesByAnswer) {
  const std::string ok15 = R"({"ok":true,"turn_id":"chat:7","guard":"no_progress","waived_credits":1.5,)"
                           R"("kept_credits":0.5,"charged_credits":2,"wasted_requests":6,"total_requests":8})";
  // Attempts counts the requests that reached the server, and sent lists the message types in the
  // order they must arrive.
  struct Case {
    const char* name;
    std::deque<Answer> answers;
    std::string key;
    bool waived;
    size_t attempts;
    std::vector<std::string> sent;
  } cases[] = {
      {"waived", {{200, ok15}}, "key", true, 1, {"loop_waiver", "kavrino_credits_cost"}},
      {"duplicate", {{200, R"({"ok":true,"waived_credits":1.5,"duplicate":true})"}}, "key", true, 1, {"loop_waiver"}},
      {"nothing waived", {{200, R"({"ok":true,"waived_credits":0})"}}, "key", true, 1, {"loop_waiver"}},
      {"404 is final", {{404, R"({"error":"unknown turn"})"}}, "key", false, 1, {}},
      {"409 is final", {{409, "{}"}}, "key", false, 1, {}},
      {"retried", {{502, "{}"}, {0, ""}, {200, R"({"ok":false})"}, {200, ok15}}, "key", true, 4,
       {"loop_waiver", "kavrino_credits_cost"}},
      {"gives up", {}, "key", false, 4, {}},
      {"blank key", {}, " ", false, 0, {}},
  };
  for (auto& c : cases) {
    {
      // The cases share one fixture, so what the last one recorded is cleared before the next run.
      std::lock_guard lock(mu_);
      answers_ = c.answers;
      bodies_.clear();
      keys_.clear();
      pauses_.clear();
      sent_.clear();
    }
    auto [result, waived] = runCodexLoopWaiver(c.key, emit(), request());
    EXPECT_EQ(waived, c.waived) << c.name;
    // types() takes the mutex itself, so this has to come before the lock below; locking a
    // std::mutex twice on one thread is undefined.
    EXPECT_EQ(types(), c.sent) << c.name;
    std::lock_guard lock(mu_);
    EXPECT_EQ(keys_.size(), c.attempts) << c.name;
    // The first pause is zero and never reaches the sleep stub, so four attempts record three
    // pauses. A blank key sends nothing, yet its skipped attempts are not final, so the loop still
    // passes 2, 4 and 6 seconds.
    const size_t paused = c.attempts == 0 ? 3 : c.attempts - 1;
    const std::vector<std::chrono::milliseconds> all{2s, 4s, 6s};
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(all.begin(), all.begin() + paused))
        << c.name;
  }
}

TEST_F(LoopWaiver, WaivedCreditsComeOffTheCostAndTheBodyIsComplete) {
  answers_ = {{200, R"({"ok":true,"turn_id":"chat:7","guard":"no_progress","waived_credits":1.5,)"
                    R"("kept_credits":0.5,"charged_credits":2,"wasted_requests":6,"total_requests":8})"}};
  // The key is padded here, and the last check expects it trimmed in the header.
  ASSERT_TRUE(runCodexLoopWaiver(" key ", emit(), request()).second);
  std::lock_guard lock(mu_);
  // An assertion that ends the test, because the lines below index into the vector.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(Json::parse(sent_[0].Content),
            Json::parse(R"({"turn_id":"chat:7","guard":"no_progress","waived_credits":1.5,"kept_credits":0.5,)"
                        R"("charged_credits":2.0,"wasted_requests":6,"total_requests":8,)"
                        R"("balance_type":"managed_ai_credits"})"));
  // The cost message carries the waived 1.5 with its sign turned, so that adding it lowers the
  // total.
  EXPECT_EQ(Json::parse(sent_[1].Content)["credits_charged"], -1.5);
  ASSERT_EQ(bodies_.size(), 1u);
  // The whole body is compared, so an extra or missing field fails as well as a wrong one.
  EXPECT_EQ(bodies_[0], Json::parse(R"({"turn_id":"chat:7","guard":"no_progress","cutoff_ms":1700000000123,)"
                                    R"("fingerprint":")" + std::string(157, 'f') + R"(...","repeats":9})"));
  EXPECT_EQ(keys_[0], "key");
}

TEST_F(LoopWaiver, StartsOncePerAttemptAndOnlyOnCredits) {
  auto s = session::NewClaudeSession("chat-w", "/tmp");
  {
    std::lock_guard lock(s->mu);
    s->apiKey = "key";
  }
  runtimes::testing::LogCapture log;
  bool once = false;
  // Each of these three calls breaks one condition, and none of them may touch the flag or write a
  // log line.
  EXPECT_FALSE(startCodexLoopWaiver(*s, false, true, &once, emit(), request()));
  EXPECT_FALSE(startCodexLoopWaiver(*s, true, false, &once, emit(), request()));
  EXPECT_FALSE(startCodexLoopWaiver(*s, true, true, nullptr, emit(), request()));
  EXPECT_FALSE(once);
  EXPECT_FALSE(log.has("[CODEX][WAIVER]"));

  base::OneShotEvent done;
  answers_ = {{200, R"({"ok":true,"waived_credits":1})"}};
  // The cost message is the last one of a successful run, so waiting for it lets the task finish
  // with the locals it refers to.
  EXPECT_TRUE(startCodexLoopWaiver(*s, true, true, &once, [&](desktopwire::StreamMessage m) {
    if (m.Type == "kavrino_credits_cost") done.fire();
  }, request()));
  EXPECT_TRUE(once);
  // The flag was set by the call above, so the same arguments are now refused.
  EXPECT_FALSE(startCodexLoopWaiver(*s, true, true, &once, emit(), request()));
  EXPECT_TRUE(done.waitFor(20s));
  EXPECT_EQ(log.count("[CODEX][WAIVER] requesting turn=\"chat:7\" guard=no_progress cutoff="), 1u);
}

}  // namespace loop_waiver_test
}  // namespace kavrino::codex::supervision
