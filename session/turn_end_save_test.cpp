/*
 * Walks the end-of-turn save state through its moves, including calls that carry an old generation
 * or an old frame. Further tests cover the in-flight marks, which go away with the object that set
 * them, and the edit cutoff, save slot and snapshot flag. Everything runs on the session's own
 * methods with no real save behind them. State numbers are those of the enum in turn_end_save.cpp:
 * 0 idle, 1 flushing, 3 reported.
 */
#include <gtest/gtest.h>

#include <thread>

#include "session/session.h"

namespace kavrino::session {
namespace turn_end_save_test {

using namespace std::chrono_literals;

TEST(CodexTurnEndSave, StateMovesAndGenerations) {
  auto s = NewClaudeSession("turn-end-state", "/work/project");
  s->resetCodexTurnEndSave();
  uint64_t gen = s->codexTurnGeneration();

  // Flushing: begin again succeeds, a stop cannot claim the report.
  EXPECT_TRUE(s->beginCodexTurnEndFlushForTurn(gen));
  EXPECT_TRUE(s->beginCodexTurnEndFlushForTurn(gen));
  EXPECT_FALSE(s->claimCodexStopSaveReport());
  // A finish in the current frame reports; a new run of the turn re-opens.
  s->finishCodexTurnEndReportForTurn(gen, s->codexTurnEndFrameID());
  EXPECT_EQ(s->codexTurnEndSaveStateForTesting(), 3);
  EXPECT_FALSE(s->claimCodexStopSaveReport());
  EXPECT_TRUE(s->beginCodexTurnEndFlushForTurn(gen));  // from 3
  // The frame number is taken before the new frame starts, as a slow save would hold it, so the
  // finish below arrives one frame late.
  uint64_t frame = s->codexTurnEndFrameID();
  s->startCodexTurnEndSaveFrame();
  s->finishCodexTurnEndReportForTurn(gen, frame);  // the frame moved on: back to idle
  EXPECT_EQ(s->codexTurnEndSaveStateForTesting(), 0);

  // A stop claims twice, and no save of this generation starts after it.
  EXPECT_TRUE(s->claimCodexStopSaveReport());
  EXPECT_TRUE(s->claimCodexStopSaveReport());
  EXPECT_FALSE(s->beginCodexTurnEndFlushForTurn(gen));

  // A new prompt: the old generation changes nothing.
  s->resetCodexTurnEndSave();
  uint64_t next = s->codexTurnGeneration();
  EXPECT_EQ(s->codexTurnSaveTimeLeftForTurn(gen), 0ns);
  EXPECT_FALSE(s->beginCodexTurnEndFlushForTurn(gen));
  s->addCodexTurnSaveSpentForTurn(gen, 100s);
  // The 100 s were charged to the old generation and dropped, so the new turn still has its full
  // budget.
  EXPECT_EQ(s->codexTurnSaveTimeLeftForTurn(next), 240s);
  EXPECT_TRUE(s->beginCodexTurnEndFlushForTurn(next));
  // Neither old-generation call may disturb the new turn's flush, even though the second one
  // passes the current frame.
  s->releaseCodexTurnEndFlushForTurn(gen);
  s->finishCodexTurnEndReportForTurn(gen, s->codexTurnEndFrameID());
  EXPECT_EQ(s->codexTurnEndSaveStateForTesting(), 1);
  s->releaseCodexTurnEndFlush();
  EXPECT_EQ(s->codexTurnEndSaveStateForTesting(), 0);

  // Spending may overrun the budget: 240 s less 250 s leaves -10 s, hence the check for zero or
  // below.
  s->addCodexTurnSaveSpentForTurn(next, 250s);
  EXPECT_LE(s->codexTurnSaveTimeLeftForTurn(next), 0ns);
}

TEST(CodexTurnEndSave, InFlightMarksBelongToTheirSave) {
  auto s = NewClaudeSession("turn-end-marks", "/work/project");
  auto first = s->markCodexTurnEndSaveInFlight({{"game.Workspace.Door", "v1"}, {"game.Workspace.Lamp", "x"}});
  auto second = s->markCodexTurnEndSaveInFlight({{"game.Workspace.Door", "v2"}});
  // The first save marked Door with v1, but the second has since replaced it with v2. Releasing
  // the first therefore removes Lamp and leaves Door, and asking for v1 gives false because the
  // text differs.
  first.release();
  EXPECT_EQ(s->codexTurnEndSaveInFlight({{"game.Workspace.Door", "v1"},
                                         {"game.Workspace.Door", "v2"},
                                         {"game.Workspace.Lamp", "x"}}),
            (std::vector<bool>{false, true, false}));
  {
    // The move empties second, so the marks go when moved is destroyed, and second has nothing
    // left to release at the end of the test.
    codexInFlightRelease moved = std::move(second);
  }  // released on the way out
  EXPECT_EQ(s->codexTurnEndSaveInFlight({{"game.Workspace.Door", "v2"}}), std::vector<bool>{false});
}

TEST(CodexTurnEndSave, EditCutoffSlotAndSnapshotFlag) {
  auto s = NewClaudeSession("turn-end-slot", "/work/project");
  EXPECT_EQ(s->codexTurnEditedSince(), std::chrono::system_clock::time_point{});
  auto start = std::chrono::system_clock::now();
  s->SetCodexUserTurnStartedWall(start);
  EXPECT_EQ(s->codexTurnEditedSince(), start - 2s);

  auto slot = s->turnEndSaveSlot();
  EXPECT_EQ(slot, s->turnEndSaveSlot());
  // The slot is a channel with room for one value: the first send takes it, and the next fails at
  // once instead of waiting.
  EXPECT_TRUE(slot->trySend(true));
  EXPECT_FALSE(slot->trySend(true));

  EXPECT_TRUE(s->tryStartCodexTurnEndSnapshot());
  bool other = true;
  // A second thread is refused while the first holds the flag. The join makes its answer ready
  // before it is checked, and other starts as true so that a refusal shows.
  std::thread([&] { other = s->tryStartCodexTurnEndSnapshot(); }).join();
  EXPECT_FALSE(other);
  s->finishCodexTurnEndSnapshot();
  EXPECT_TRUE(s->tryStartCodexTurnEndSnapshot());
}

}  // namespace turn_end_save_test
}  // namespace kavrino::session
