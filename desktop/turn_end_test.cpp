#include "desktop/turn_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavrino::desktop {
namespace {

desktopwire::StreamMessage typed(const std::string& type) {
  desktopwire::StreamMessage m;
  m.Type = type;
  return m;
}

// A turn's writes and interrupts as a test sees them.
struct Probe {
  std::mutex mu;
  std::vector<std::string> written;     // terminal types written to the turn's connection
  std::vector<bool> markFreeAtWrite;    // whether the chat took a new turn at that moment
  std::vector<bool> stopFindsTurnAtWrite;  // whether a stop would wait for this message
  std::atomic<int> interrupts{0};
  std::atomic<int> answeredElsewhere{0};

  Turn::Writer writer(const std::string& chatID) {
    return [this, chatID](const desktopwire::StreamMessage& m) {
      std::lock_guard lock(mu);
      written.push_back(m.Type);
      markFreeAtWrite.push_back(runningChatTurn(chatID) == nullptr);
      stopFindsTurnAtWrite.push_back(chatTurnForStop(chatID) != nullptr);
    };
  }
};

const auto kStopped = [] { return typed("stopped"); };

TEST(TurnEnd, EndsOnceAndReleasesTheMarkBeforeTheTerminalIsWritten) {
  const std::string chat = "te-once";
  TurnPtr turn = beginChatTurn(chat, nullptr);
  ASSERT_TRUE(turn);
  EXPECT_EQ(beginChatTurn(chat, nullptr), nullptr) << "one turn per chat";
  Probe p;
  turn->arm([] {}, [&p] { ++p.interrupts; });
  EXPECT_TRUE(turn->end(typed("done"), kStopped, p.writer(chat)));
  // The engine's error after its own "done", or a second "done": dropped.
  EXPECT_FALSE(turn->end(typed("error"), kStopped, p.writer(chat)));
  EXPECT_FALSE(turn->end(typed("done"), kStopped, p.writer(chat)));
  EXPECT_EQ(p.written, std::vector<std::string>{"done"});
  EXPECT_EQ(p.markFreeAtWrite, std::vector<bool>{true});
  EXPECT_EQ(p.interrupts, 0);
  // A stop arriving while the "done" is written waits for it instead of answering first.
  EXPECT_EQ(p.stopFindsTurnAtWrite, std::vector<bool>{true});
  EXPECT_EQ(chatTurnForStop(chat), nullptr);

  // An older turn's late end never frees the mark of a newer turn.
  TurnPtr newer = beginChatTurn(chat, nullptr);
  ASSERT_TRUE(newer);
  releaseChatTurn(chat, turn->ticket());
  EXPECT_EQ(runningChatTurn(chat), newer);
  EXPECT_TRUE(newer->end(std::nullopt, kStopped, p.writer(chat)));
  EXPECT_EQ(runningChatTurn(chat), nullptr);
}

TEST(TurnEnd, AStopIsDecidedOnceAgainstTheTurnsEnd) {
  struct Case {
    std::string name;
    bool stopFirst;         // the stop reaches the turn before its end
    bool armedBeforeStop;   // the turn's signals were armed when the stop came
    std::optional<std::string> terminal;  // what the turn ends with
    bool killed;
    std::vector<std::string> wantWritten;
    int wantInterrupts;
  } cases[] = {
      {"stop, then the engine's done", true, true, "done", false, {"stopped"}, 1},
      {"stop, then the engine's error", true, true, "error", false, {"stopped"}, 1},
      {"stop, then an end without a message", true, true, std::nullopt, false, {"stopped"}, 1},
      {"stop before the turn is armed", true, false, "done", false, {"stopped"}, 1},
      {"done, then the stop", false, true, "done", false, {"done"}, 0},
      {"a kill (delete, disconnect) without a stop", false, true, "done", true, {"stopped"}, 0},
      {"no stop, nothing to send", false, true, std::nullopt, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "te-" + c.name;
    TurnPtr turn = beginChatTurn(chat, nullptr);
    ASSERT_TRUE(turn);
    Probe p;
    int beforeArmed = 0;
    auto arm = [&] { turn->arm([] {}, [&p] { ++p.interrupts; }); };
    if (c.armedBeforeStop) arm();
    std::optional<desktopwire::StreamMessage> terminal;
    if (c.terminal) terminal = typed(*c.terminal);
    if (c.stopFirst) {
      EXPECT_TRUE(turn->claimStop([&p] { ++p.answeredElsewhere; }, [&] { ++beforeArmed; }));
      if (!c.armedBeforeStop) {
        EXPECT_EQ(beforeArmed, 1);
        arm();  // arming delivers the stop to the turn
      }
      EXPECT_TRUE(turn->end(terminal, kStopped, p.writer(chat), c.killed));
      EXPECT_EQ(p.answeredElsewhere, 1);
    } else {
      EXPECT_TRUE(turn->end(terminal, kStopped, p.writer(chat), c.killed));
      // The caller answers a stop that finds the turn ended; nothing reaches the turn.
      EXPECT_FALSE(turn->claimStop([&p] { ++p.answeredElsewhere; }, [&] { ++beforeArmed; }));
      EXPECT_EQ(p.answeredElsewhere, 0);
      EXPECT_EQ(beforeArmed, 0);
    }
    EXPECT_EQ(p.written, c.wantWritten);
    EXPECT_EQ(p.interrupts, c.wantInterrupts);
    EXPECT_EQ(runningChatTurn(chat), nullptr);
  }
}

TEST(TurnEnd, AStopRacingTheEndGetsExactlyOneAnswer) {
  for (int round = 0; round < 300; ++round) {
    const std::string chat = "te-race";
    TurnPtr turn = beginChatTurn(chat, nullptr);
    ASSERT_TRUE(turn);
    Probe p;
    turn->arm([] {}, [&p] { ++p.interrupts; });
    std::atomic<bool> go{false};
    bool reachedTurn = false;
    std::thread stopper([&] {
      while (!go) {
      }
      reachedTurn = turn->claimStop(nullptr);
    });
    go = true;
    turn->end(typed("done"), kStopped, p.writer(chat));
    stopper.join();
    // Either the stop reached the turn (interrupted, and the turn's end is its
    // "stopped"), or it found the turn done (nothing interrupted; its caller answers).
    ASSERT_EQ(p.written.size(), 1u);
    if (reachedTurn) {
      EXPECT_EQ(p.written[0], "stopped");
      EXPECT_EQ(p.interrupts, 1);
    } else {
      EXPECT_EQ(p.written[0], "done");
      EXPECT_EQ(p.interrupts, 0);
    }
  }
}

}  // namespace
}  // namespace kavrino::desktop
