/*
 * Covers how a session is built, how its stop signals fire and re-arm, the remembered playtest
 * choice, and how killing its processes runs. A signal is a shared one-shot event: waiters hold
 * the event itself, while the session swaps in a new one to re-arm after a stop. The kill tests
 * replace the process teardown with a hook that records its calls, so no real process is needed.
 * Fields without an accessor here are read under the mutex that guards them, signalMu for the
 * signals and mu for the rest.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/env.h"
#include "session/claude_uuid.h"

namespace kavrino::session {
namespace session_test {

TEST(NewClaudeSessionTest, Defaults) {
  auto s = NewClaudeSession("defaults-chat", "/work/project");
  EXPECT_EQ(s->provider, "claude");
  EXPECT_EQ(s->projectDir, "/work/project");
  EXPECT_EQ(s->sessionID, "defaults-chat");
  EXPECT_EQ(s->claudeSession, GetOrCreateClaudeUUID("defaults-chat"));
  EXPECT_FALSE(s->hasHistory);
  EXPECT_EQ(s->reasoningLevel, "high");
  EXPECT_TRUE(s->claudeAPIProxyEnabled);
  EXPECT_TRUE(s->turnCheckpoints.empty());
  EXPECT_NE(s->diffTracker, nullptr);
  EXPECT_NE(s->history, nullptr);
  EXPECT_NE(s->lastActivity, SteadyTime{});
  EXPECT_FALSE(s->isKilled());
  EXPECT_FALSE(s->consumeInterrupted());
}

// An empty TMPDIR counts as unset: with no project folder given, the session uses /var/scratch
// while the variable names it and /tmp once it is blank.
TEST(NewClaudeSessionTest, EmptyProjectFolderFallsBackToTMPDIRThenTmp) {
  auto saved = base::env::lookup("TMPDIR");
  base::env::set("TMPDIR", "/var/scratch");
  EXPECT_EQ(NewClaudeSession("tmpdir-chat", "")->projectDir, "/var/scratch");
  base::env::set("TMPDIR", "");
  EXPECT_EQ(NewClaudeSession("tmpdir-chat", "")->projectDir, "/tmp");
  // The environment is shared by the whole test process, so the earlier value is put back, or the
  // variable removed if there was none.
  if (saved) {
    base::env::set("TMPDIR", *saved);
  } else {
    base::env::unset("TMPDIR");
  }
}

// The identifier is tied to the chat id, not to the session object: two sessions of one chat share
// it, and a reset changes what later sessions get. Without a chat id there is nothing to tie it
// to, so two such sessions get different ones.
TEST(NewClaudeSessionTest, ClaudeIdentifierFollowsTheChat) {
  auto a = NewClaudeSession("same-chat", "/p");
  auto b = NewClaudeSession("same-chat", "/p");
  EXPECT_EQ(a->claudeSession, b->claudeSession);

  std::string fresh = ResetClaudeUUID("same-chat");
  EXPECT_EQ(NewClaudeSession("same-chat", "/p")->claudeSession, fresh);

  auto anonymous1 = NewClaudeSession("", "/p");
  auto anonymous2 = NewClaudeSession("", "/p");
  EXPECT_TRUE(isUUID(anonymous1->claudeSession));
  EXPECT_NE(anonymous1->claudeSession, anonymous2->claudeSession);
}

// The bool tells the caller whether its own call fired the signal; a repeat returns false but
// leaves the signal fired. Killed and interrupted are separate, and resetTurnSignals re-arms both.
TEST(TurnSignalsTest, FiringIsReportedOnceUntilRearmed) {
  auto s = NewClaudeSession("signals-chat", "/p");
  EXPECT_TRUE(s->signalKilled());
  EXPECT_FALSE(s->signalKilled());
  EXPECT_TRUE(s->isKilled());
  EXPECT_TRUE(s->signalInterrupted());
  EXPECT_FALSE(s->signalInterrupted());

  s->resetTurnSignals();
  EXPECT_FALSE(s->isKilled());
  EXPECT_TRUE(s->signalKilled());
  EXPECT_TRUE(s->signalInterrupted());
}

TEST(TurnSignalsTest, ReArmNeverHidesAStopFromAWaiterThatTookTheSignal) {
  auto s = NewClaudeSession("rearm-chat", "/p");
  // Holding the event keeps it alive and fired after the session has replaced it. Were the same
  // event cleared instead, a waiter that had not yet looked would miss its stop.
  Signal taken = s->killedChan();
  s->signalKilled();
  s->resetKilledSignal();
  EXPECT_FALSE(s->isKilled());
  EXPECT_TRUE(taken->fired());  // the old waiter still sees its stop
  EXPECT_NE(s->killedChan(), taken);

  // A stop between the re-arm and the start of the wait fires the signal the waiter
  // then takes.
  s->signalKilled();
  EXPECT_TRUE(s->killedChan()->fired());
}

// Re-arming replaces a signal once it has fired. Swapping an unfired one would strand its waiters
// on an event that later stops no longer fire.
TEST(TurnSignalsTest, ReArmKeepsUnfiredSignals) {
  auto s = NewClaudeSession("unfired-chat", "/p");
  Signal killed = s->killedChan();
  Signal interrupted;
  {
    std::lock_guard lock(s->signalMu);
    interrupted = s->interrupted;
  }
  s->resetTurnSignals();
  s->resetKilledSignal();
  EXPECT_EQ(s->killedChan(), killed);
  std::lock_guard lock(s->signalMu);
  EXPECT_EQ(s->interrupted, interrupted);
}

TEST(TurnSignalsTest, ConsumeInterruptedOncePerStop) {
  auto s = NewClaudeSession("consume-chat", "/p");
  EXPECT_FALSE(s->consumeInterrupted());
  s->signalInterrupted();
  EXPECT_TRUE(s->consumeInterrupted());
  EXPECT_FALSE(s->consumeInterrupted());
  // The consumed stop was replaced by an armed signal that fires again.
  EXPECT_TRUE(s->signalInterrupted());
  EXPECT_TRUE(s->consumeInterrupted());

  // Absent signals are created on demand by every operation.
  auto bare = std::make_shared<ClaudeSession>();
  {
    std::lock_guard lock(bare->signalMu);
    bare->killed = nullptr;
    bare->interrupted = nullptr;
  }
  EXPECT_FALSE(bare->consumeInterrupted());
  EXPECT_FALSE(bare->isKilled());
  EXPECT_TRUE(bare->signalKilled());
}

// The test passes whichever side runs first, since a signal fired before the wait stays fired. The
// signal is taken before the thread starts, so both sides use the same event.
TEST(TurnSignalsTest, WaiterIsWokenByAKillFromAnotherTask) {
  auto s = NewClaudeSession("wake-chat", "/p");
  Signal killed = s->killedChan();
  std::jthread stopper([s] { s->signalKilled(); });
  killed->wait();
  EXPECT_TRUE(s->isKilled());
}

TEST(TurnSignalsTest, ConcurrentFiringsReportExactlyOneWinner) {
  auto s = NewClaudeSession("race-chat", "/p");
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (s->signalKilled()) ++winners;
        s->isKilled();
        s->killedChan();
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
}

// The argument sets the default while no choice is remembered: false gives true and true gives
// false. A remembered choice overrides it in both cases.
TEST(AutoPlaytestPreferenceTest, RememberedChoiceWinsOverTheBillingDefault) {
  auto s = NewClaudeSession("playtest-chat", "/p");
  EXPECT_TRUE(s->EffectiveAutoPlaytestPreference(false));
  EXPECT_FALSE(s->EffectiveAutoPlaytestPreference(true));
  s->RememberAutoPlaytestPreference(false);
  EXPECT_FALSE(s->EffectiveAutoPlaytestPreference(false));
  EXPECT_FALSE(s->EffectiveAutoPlaytestPreference(true));
  s->RememberAutoPlaytestPreference(true);
  EXPECT_TRUE(s->EffectiveAutoPlaytestPreference(true));
}

// The generation advances on each call, even the second one, which finds the signal already fired.
// Two kills therefore leave it at 2, with one teardown call for each.
TEST(KillProcessesTest, FiresKilledAdvancesTheLifecycleAndEndsTheProcesses) {
  std::vector<bool> keepFlags;
  setProcessTeardown([&](ClaudeSession& session, bool keep) {
    EXPECT_TRUE(session.isKilled());  // waiters are told before the processes go
    keepFlags.push_back(keep);
  });
  auto s = NewClaudeSession("kill-chat", "/p");
  s->killProcesses(false);
  s->killProcesses(true);
  // The hook holds references to this test's locals, so it is removed before they go out of scope.
  setProcessTeardown(nullptr);

  EXPECT_EQ(keepFlags, (std::vector<bool>{false, true}));
  EXPECT_TRUE(s->isKilled());
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->codexLifecycleGen, 2u);
}

// With no teardown set, killing still fires the signal.
TEST(KillProcessesTest, WorksWithoutAProcessTeardown) {
  auto s = NewClaudeSession("kill-bare-chat", "/p");
  s->killProcesses(false);
  EXPECT_TRUE(s->isKilled());
}

}  // namespace
}  // namespace kavrino::session
