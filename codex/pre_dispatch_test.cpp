#include "codex/pre_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/sync.h"
#include "codex/context.h"
#include "codex/turn_stages.h"
#include "session/session.h"

namespace kavrino::codex {
namespace pre_dispatch_test {

using namespace std::chrono_literals;

TEST(CodexPreDispatch, SetupBudgetGrowsWithTheRollout) {
  struct Case {
    int64_t bytes;
    std::chrono::nanoseconds want;
  };
  // The rows follow 110 s plus 2 s per MiB. 10 MiB gives 110 + 20 = 130 s, and half a MiB more
  // adds one second, so fractions count. 95 MiB lands exactly on the 300 s cap, and 2 GiB would
  // give 4206 s without it. A negative size counts as an empty rollout. The ll suffix is needed
  // because 2 << 30 does not fit a 32-bit int.
  for (const Case& c : std::vector<Case>{{0, 110s},
                                         {-5, 110s},
                                         {10 << 20, 130s},
                                         {(10 << 20) + (1 << 19), 131s},
                                         {95ll << 20, 300s},
                                         {2ll << 30, 300s}}) {
    EXPECT_EQ(codexPreDispatchSetupBudget(c.bytes), c.want) << c.bytes;
  }
}

TEST(CodexPreDispatch, StuckErrorTextsAndResendDecision) {
  struct Case {
    const char* stage;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"thread", "Couldn't start the model (stuck loading the conversation) — please retry."},
           {"mcp_ready", "Couldn't start the model (stuck waiting for MCP tools) — please retry."},
           {"app_server", "Couldn't start the model (stuck starting the AI engine) — please retry."},
           {"turn_start", "Couldn't start the model (stuck starting the turn) — please retry."},
           {"await_dispatch", "Couldn't start the model (stuck waiting for the AI engine to send the request) — please retry."},
       }) {
    auto stuck = std::make_shared<codexPreDispatchStuck>();
    stuck->stage = codexPreDispatchStagePhrase(c.stage);
    EXPECT_EQ(codexPreDispatchStuckError(stuck).text(), c.text);
  }
  // A default record has accepted false, which means stuck before turn/start was accepted, so a
  // retry hangs only on whether output was shown. The wrap proves that the record is still found
  // beneath added context.
  auto setup = std::make_shared<codexPreDispatchStuck>();
  base::Error setupErr = base::wrap(codexPreDispatchStuckError(setup), "turn");
  EXPECT_TRUE(codexPreDispatchRetryAllowed(setupErr, false));
  EXPECT_FALSE(codexPreDispatchRetryAllowed(setupErr, true));
  EXPECT_FALSE(codexPreDispatchRetryAllowed(base::Error("other"), false));

  struct Engine : session::CodexEngineClient {
    std::shared_ptr<base::Process> engineProcess() const override { return nullptr; }
    base::Status interruptActiveTurn(std::chrono::milliseconds) override { return {}; }
    void shutdown() override { ++shutdowns; }
    std::atomic<int> shutdowns{0};
  };
  auto engine = std::make_shared<Engine>();
  // Once turn/start was accepted, userFrame decides instead: the retry is allowed for true and
  // refused for false, although emittedOutput is true in both rounds.
  for (bool userFrame : {true, false}) {
    auto after = std::make_shared<codexPreDispatchStuck>();
    after->accepted = true;
    after->userFrame = userFrame;
    after->engine = engine;
    EXPECT_EQ(codexPreDispatchRetryAllowed(codexPreDispatchStuckError(after), true), userFrame);
  }

  // Stopping the stalled engine twice through copies of one error stops it once; the
  // chat's own app-server (another client) is left alone.
  auto s = session::NewClaudeSession("chat-1", "/tmp");
  // The chat gets a client other than the stalled one, so the checks below can tell a stop of the
  // named engine from a stop of whatever is attached.
  auto current = std::make_shared<Engine>();
  s->codexClient = current;
  auto stalled = std::make_shared<codexPreDispatchStuck>();
  stalled->engine = engine;
  base::Error err = codexPreDispatchStuckError(stalled);
  // The copy shares the record with err. The first stop clears the engine pointer in it, so the
  // second call finds nothing to shut down.
  base::Error copy = err;
  stopCodexEngineAfterStall(*s, err);
  stopCodexEngineAfterStall(*s, copy);
  EXPECT_EQ(engine->shutdowns, 1);
  EXPECT_EQ(s->codexClient, current);
  EXPECT_EQ(current->shutdowns, 0);
}

TEST(CodexPreDispatch, AbortErrorAfterRestartOrAbort) {
  setCodexBudgetFactorForTesting(0.001);  // the guard wakes every millisecond
  auto stages = std::make_shared<codexTurnStages>("chat", "user");
  stages->enter("thread");
  std::atomic<int> kills{0};
  // The kill callback uses these by reference on the guard's task. They are declared before guard
  // and therefore destroyed after it.
  base::OneShotEvent restarted, proceed, aborted;
  // takeRestart grants the restart, so the first expiry kills with "pre_dispatch_restart" and the
  // second with "pre_dispatch_abort".
  auto guard = codexPreDispatchGuard::start(
      stages, 1ms, [] { return true; },
      [&](const std::string& reason) {
        ++kills;
        if (reason == "pre_dispatch_restart") {
          restarted.fire();
          proceed.waitFor(10s);  // hold the guard between its restart and its abort
        }
        if (reason == "pre_dispatch_abort") aborted.fire();
      });
  ASSERT_TRUE(restarted.waitFor(10s));
  // A plain error stays; a cut thread/start after the restart becomes a resendable stuck error.
  EXPECT_TRUE(guard->restartUsed());
  base::Error cut = guard->abortError(base::Error("timed out waiting for thread/start"));
  auto stuck = codexPreDispatchStuckOf(cut);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck->resend);
  EXPECT_EQ(cut.text(), "Couldn't start the model (stuck loading the conversation) — please retry.");
  // An unrelated error passes through unchanged even though the guard has already restarted the
  // engine.
  EXPECT_EQ(guard->abortError(base::Error("boom")).text(), "boom");
  // So does a request whose write the restart's kill broke off.
  auto broken = codexPreDispatchStuckOf(guard->abortError(base::errnoError("write", EPIPE)));
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->resend);
  proceed.fire();
  ASSERT_TRUE(aborted.waitFor(10s));
  // After the abort the same call still yields a stuck error, but with resend false and
  // restartUsed true: the one restart is spent.
  base::Error after = guard->abortError(base::Error("read: connection reset"));
  ASSERT_TRUE(codexPreDispatchStuckOf(after));
  EXPECT_FALSE(codexPreDispatchStuckOf(after)->resend);
  EXPECT_TRUE(codexPreDispatchStuckOf(after)->restartUsed);
  // stop waits for the watching task, so the count below is final: one kill for the restart and
  // one for the abort. The second call shows that stopping again does no harm.
  guard->stop();
  guard->stop();
  EXPECT_EQ(kills, 2);

  // With the allowance spent the first expiry aborts; an inert guard never acts.
  base::OneShotEvent spentAbort;
  auto spent = codexPreDispatchGuard::start(stages, 1ms, [] { return false; },
                                            [&](const std::string& r) { if (r == "pre_dispatch_abort") spentAbort.fire(); });
  ASSERT_TRUE(spentAbort.waitFor(10s));
  EXPECT_FALSE(spent->restartUsed());
  // The zero budget alone makes this guard inert. It neither restarts nor aborts, so abortError
  // hands the error back as it came.
  auto inert = codexPreDispatchGuard::start(stages, 0ns, nullptr, [&](const std::string&) { ++kills; });
  inert->stop();
  inert->stop();
  EXPECT_EQ(inert->abortError(base::Error("x")).text(), "x");
  setCodexBudgetFactorForTesting(0);
}

TEST(CodexPreDispatch, MarkAndFenceRacedOnTwoThreadsHaveOneWinner) {
  // A single round would seldom make the two calls overlap. Both threads spin on go so that they
  // start close together, and the race is repeated 200 times.
  for (int i = 0; i < 200; ++i) {
    codexDispatchWatch w(nullptr);
    std::atomic<bool> go{false};
    bool marked = false, fenced = false;
    std::thread a([&] {
      while (!go) {
      }
      marked = w.mark();
    });
    std::thread b([&] {
      while (!go) {
      }
      fenced = w.fence();
    });
    go = true;
    // marked and fenced are plain bools. The joins make the threads' writes visible here, so they
    // must come before the checks.
    a.join();
    b.join();
    ASSERT_NE(marked, fenced) << i;
    EXPECT_EQ(w.dispatched(), marked);
  }
  // Without a race, a fence can be repeated and still succeeds, while a mark that comes after it
  // is refused.
  codexDispatchWatch w(nullptr);
  EXPECT_TRUE(w.fence());
  EXPECT_TRUE(w.fence());
  EXPECT_FALSE(w.mark());
}

}  // namespace pre_dispatch_test
}  // namespace kavrino::codex
