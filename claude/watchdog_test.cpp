/*
 * Checks how a silent turn is judged and ended, and how the CLI version lookup caches its answers.
 * The plain tests call the budget function, the session's marking and clearing methods and the
 * version lookup directly; the fixture tests run the dead-air check on a session prepared as if a
 * turn were under way. Time comes from a ManualClock, so minutes of silence pass without waiting.
 * The clock, process operations, plan mode hooks and version probes are installed for the whole
 * process, so each test or its fixture takes out what it put in.
 */
#include "claude/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "claude/errors.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::deferredPersistentCompletion;
using session::NewClaudeSession;
using session::SteadyTime;

namespace watchdog_test {

using std::chrono::seconds;

// The budget is 720 seconds with no tool open and 900 with at least one. Reaching it counts as
// expired: 719 seconds pass, 720 do not. A default SteadyTime means that no activity was ever
// marked, and then even 100000 seconds do not expire, though the budget is still reported. Waiting
// for the user gives a budget of 0 that never expires, so a zero budget must not be read as
// already used up.
TEST(SilenceBudgetTest, Budgets) {
  base::ManualClock clock;
  const SteadyTime t0 = clock.steadyNow();
  struct Case {
    const char* name;
    SteadyTime last;
    seconds silence;
    int openTools;
    bool awaitingUser;
    seconds budget;
    bool expired;
  };
  const Case cases[] = {
      {"never marked", SteadyTime{}, seconds(100000), 0, false, seconds(720), false},
      {"never marked, tool open", SteadyTime{}, seconds(100000), 2, false, seconds(900), false},
      {"just under", t0, seconds(719), 0, false, seconds(720), false},
      {"exactly the budget", t0, seconds(720), 0, false, seconds(720), true},
      {"tool open", t0, seconds(800), 1, false, seconds(900), false},
      {"tool open, budget reached", t0, seconds(900), 1, false, seconds(900), true},
      {"waiting for the user", t0, seconds(100000), 0, true, seconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both times are passed in, so the clock is never advanced here; t0 only has to differ from
    // the default SteadyTime that stands for "never marked".
    SilenceVerdict v = claudeStreamSilenceExpired(c.last, t0 + c.silence, c.openTools, c.awaitingUser);
    EXPECT_EQ(v.budget, c.budget);
    EXPECT_EQ(v.expired, c.expired);
  }
}

// Ids are compared after trimming, so " toolu_1 " and "toolu_1" are one entry, and a blank id is
// ignored: four calls leave a count of 2. Closing an unknown or empty id changes nothing. A missed
// match on closing would leave the tool open and hold the longer 900 second budget for the rest of
// the turn.
TEST(OpenToolUseTest, IdsAreTrimmedCountedOnceAndDroppedWhenClosed) {
  auto s = NewClaudeSession("open-tools-chat", "/proj");
  s->markPersistentToolUseOpen(" toolu_1 ");
  s->markPersistentToolUseOpen("toolu_1");
  s->markPersistentToolUseOpen("  ");
  s->markPersistentToolUseOpen("toolu_2");
  EXPECT_EQ(s->openPersistentToolUseCount(), 2);
  s->markPersistentToolUseClosed("toolu_9");
  s->markPersistentToolUseClosed("");
  EXPECT_EQ(s->openPersistentToolUseCount(), 2);
  s->markPersistentToolUseClosed("toolu_1\n");
  s->markPersistentToolUseClosed("toolu_2");
  EXPECT_EQ(s->openPersistentToolUseCount(), 0);
  EXPECT_TRUE(s->persistentOpenToolUseIDs.empty());
}

TEST(TurnGatesTest, GatesAndTheWholeGatingState) {
  auto s = NewClaudeSession("gates-chat", "/proj");
  // Sets every field that the two clearing methods are checked for. The lock ends with the lambda,
  // before the method under test runs.
  auto fill = [&] {
    std::lock_guard lock(s->persistentCompletionMu);
    s->persistentActiveTaskIDs = {"t"};
    s->persistentBackgroundDefer = std::make_shared<deferredPersistentCompletion>();
    s->persistentOpenToolUseIDs = {"u"};
    s->persistentFatalAPIErrorCount = 2;
    s->persistentFatalAPIErrorPromptID = 5;
    s->persistentFatalAPIErrorSeq = 7;
    s->persistentResolvedTaskIDs = {"r"};
    s->persistentPendingBackgroundIDs = {"p"};
    s->persistentBackgroundHintByID = {{"p", "hint"}};
    s->persistentConfirmedBackgroundIDs = {"p"};
  };
  fill();
  s->clearPersistentTurnGates();
  EXPECT_TRUE(s->persistentActiveTaskIDs.empty());
  EXPECT_EQ(s->persistentBackgroundDefer, nullptr);
  EXPECT_TRUE(s->persistentOpenToolUseIDs.empty());
  EXPECT_EQ(s->persistentFatalAPIErrorCount, 0);
  EXPECT_EQ(s->persistentFatalAPIErrorPromptID, 0u);
  EXPECT_EQ(s->persistentFatalAPIErrorSeq, 0u);
  // Background agents outlive a normal turn end.
  EXPECT_EQ(s->persistentPendingBackgroundIDs.size(), 1u);
  // Resolved task ids survive as well; only clearPersistentTurnGatingState below drops them.
  EXPECT_EQ(s->persistentResolvedTaskIDs.size(), 1u);

  // Filled again because the first call emptied part of the state; otherwise the checks on those
  // fields would pass without the second method doing anything.
  fill();
  s->clearPersistentTurnGatingState();
  EXPECT_TRUE(s->persistentActiveTaskIDs.empty());
  EXPECT_TRUE(s->persistentResolvedTaskIDs.empty());
  EXPECT_TRUE(s->persistentPendingBackgroundIDs.empty());
  EXPECT_TRUE(s->persistentBackgroundHintByID.empty());
  EXPECT_TRUE(s->persistentConfirmedBackgroundIDs.empty());
}

// A session in the middle of a turn: callback set, process generation 3, a prompt model, a last
// event and some history. Killing the process is replaced by a counter, so a test can tell both
// that the kill happened and that it happened once.
class DeadAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the session is created, so code that asks for the time from here on gets
    // the manual clock.
    base::setClockForTesting(&clock);
    PersistentProcessOps ops;
    ops.KillPersistentProcess = [this](ClaudeSession&) { ++kills; };
    setPersistentProcessOps(std::move(ops));
    s = NewClaudeSession("dead-air-chat", "/proj");
    s->hasHistory = true;
    {
      std::lock_guard lock(s->callbackMu);
      s->currentCallback = [](desktopwire::StreamMessage) {};
      s->currentCallbackProcessGeneration = 3;
      s->currentPromptModel = "opus";
    }
    s->setLastEventUUID("evt-7");
    // Silence is counted from this mark, so the seconds a test advances are the whole silence of
    // the turn.
    s->markPersistentStreamActivity(clock.steadyNow());
  }
  void TearDown() override {
    // The kill operation captures the fixture and the global clock pointer refers to its member,
    // so both are taken out before the fixture is destroyed.
    setPersistentProcessOps({});
    setPlanModeHooks({});
    base::setClockForTesting(nullptr);
  }

  base::ManualClock clock;
  ClaudeSessionPtr s;
  int kills = 0;
};

// With one tool open the budget is 900 seconds: at 899 the check returns nothing and kills
// nothing, and one second later it ends the turn. Ending it clears the callback, its generation,
// the prompt model and the open tools, and records prompt 12 as completed. The next prompt needs a
// fresh process, but the conversation id and history stay, so the chat can go on.
TEST_F(DeadAirTest, SilenceEndsTheWedgedTurnButKeepsTheConversation) {
  std::string conversation = s->claudeSession;
  s->markPersistentToolUseOpen("toolu_1");
  clock.advance(seconds(899));
  EXPECT_FALSE(checkPersistentDeadAir(*s, 12, clock.steadyNow()));
  EXPECT_EQ(kills, 0);

  clock.advance(seconds(1));
  std::optional<base::Error> err = checkPersistentDeadAir(*s, 12, clock.steadyNow());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errClaudeDeadAir()));
  EXPECT_EQ(err->text(),
            "The AI stopped responding and the turn was ended. The chat may have grown too large \xE2\x80\x94 try "
            "again, or start a new chat if it keeps happening.");
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(s->currentCallback, nullptr);
  EXPECT_EQ(s->currentCallbackProcessGeneration, 0u);
  EXPECT_EQ(s->currentPromptModel, "");
  EXPECT_EQ(s->persistentCompletedID, 12u);
  EXPECT_EQ(s->openPersistentToolUseCount(), 0);
  EXPECT_TRUE(s->needsRestart);
  EXPECT_EQ(s->lastEventUUIDValue(), "");
  EXPECT_EQ(s->claudeSession, conversation);
  EXPECT_TRUE(s->hasHistory);
}

// A pending plan counts as waiting for the user only while plan mode is enabled. The hooks read
// the two locals by reference, so changing planMode later in the test changes their answer without
// installing them again.
TEST_F(DeadAirTest, WaitingForTheUserHoldsTheWatchdogOnlyWithPlanModeOn) {
  bool planMode = true;
  std::string pendingPlan = "toolu_plan";
  bool resetCalled = false;
  PlanModeHooks hooks;
  hooks.isPlanModeEnabled = [&] { return planMode; };
  hooks.isAwaitingAskUserAnswer = [](ClaudeSession&) { return false; };
  hooks.getPendingPlanModeToolUseID = [&](ClaudeSession&) { return pendingPlan; };
  hooks.resetInteractiveToolTracking = [&](ClaudeSession&) { resetCalled = true; };
  setPlanModeHooks(hooks);

  // Far beyond the 720 second budget, so only the waiting state can hold the check back.
  clock.advance(seconds(5000));
  EXPECT_TRUE(isPersistentTurnAwaitingUser(*s));
  EXPECT_FALSE(checkPersistentDeadAir(*s, 4, clock.steadyNow()));

  planMode = false;
  EXPECT_FALSE(isPersistentTurnAwaitingUser(*s));
  // The clock has not moved since the held check, so this also shows that holding does not restart
  // the silence.
  EXPECT_TRUE(checkPersistentDeadAir(*s, 4, clock.steadyNow()));
  EXPECT_TRUE(resetCalled);
}

// Prompt id 0 stands for no prompt: the completed id stays at 8 instead of falling to 0, while the
// kill and the restart mark happen as usual.
TEST_F(DeadAirTest, WedgedEndWithoutPromptKeepsTheCompletedPrompt) {
  {
    std::lock_guard lock(s->persistentCompletionMu);
    s->persistentCompletedID = 8;
  }
  endWedgedPersistentTurn(*s, 0, "repeated upstream API errors");
  EXPECT_EQ(s->persistentCompletedID, 8u);
  EXPECT_EQ(kills, 1);
  EXPECT_TRUE(s->needsRestart);
}

TEST(ClaudeVersionTest, ProbedOncePerPathAndManagedInstallsAnsweredDirectly) {
  // The cache lives for the process: fresh paths keep a repeated run of the suite honest.
  static int run = 0;
  // The first run uses "/opt/claude-a1", the next in the same process "/opt/claude-a2", so no
  // answer cached by an earlier run can hide a probe.
  const std::string n = std::to_string(++run);
  const std::string a = "/opt/claude-a" + n, broken = "/opt/claude-broken" + n, managed = "/managed/claude" + n;
  std::atomic<int> probes{0};
  setClaudeCLIVersionProbe([&probes, a](const std::string& path) {
    ++probes;
    // Widen the window in which a second caller finds the probe in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Any path other than a yields an empty version, which is how a probe reports failure.
    return path == a ? std::string("2.1.3") : std::string();
  });
  setManagedClaudeVersionForLaunch(
      [managed](const std::string& path) { return path == managed ? std::string("9.9.9") : std::string(); });

  std::string first, second;
  // Both threads ask for the same path. Whichever comes second has to wait for the probe in flight
  // and share its answer, so the count stays at 1.
  std::thread ta([&] { first = claudeCLIVersionForLaunch(a); });
  std::thread tb([&] { second = claudeCLIVersionForLaunch(a); });
  ta.join();
  tb.join();
  EXPECT_EQ(first, "2.1.3");
  EXPECT_EQ(second, "2.1.3");
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(claudeCLIVersionForLaunch(a), "2.1.3");
  EXPECT_EQ(probes.load(), 1);

  // A failed probe is cached too.
  EXPECT_EQ(claudeCLIVersionForLaunch(broken), "");
  EXPECT_EQ(claudeCLIVersionForLaunch(broken), "");
  EXPECT_EQ(probes.load(), 2);

  // The managed lookup answers before the probe is tried, so the count stays at 2. For the other
  // paths it returned an empty string, which let the lookup go on to the probe.
  EXPECT_EQ(claudeCLIVersionForLaunch(managed), "9.9.9");
  EXPECT_EQ(probes.load(), 2);

  // The probe refers to the local counter, so it must not stay installed after this test returns.
  setClaudeCLIVersionProbe(nullptr);
  setManagedClaudeVersionForLaunch(nullptr);
}

}  // namespace
}  // namespace kavrino::claude
