/*
 * Runs the stop report and the save plan against a real session, with mirror files and script
 * mappings as the pending edits. The tests take the report, the snapshot flag or the in-flight
 * marks by hand to play the part of a save or scan running elsewhere, then look at the notice, at
 * the note kept for the next prompt and at what can still be claimed. Because a claim holds until
 * the session is reset, the order of calls within a test matters.
 */
#include "sourcecontrol/turn_end_save.h"

#include <gtest/gtest.h>

#include <thread>

#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace turn_end_save_test {

using namespace std::chrono_literals;

// Gives each test a new session under one fixed id. The mappings, the remembered note and the scan
// limit live outside that session, so TearDown clears them; otherwise the next test, using the
// same id, would start with them.
class TurnEndSave : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    s = session::NewClaudeSession(id, "/work/project");
    s->resetCodexTurnEndSave();
  }
  void TearDown() override {
    setCodexStopSaveScanLimitForTesting(0ns);
    removeScriptMappingsForSession(id);
    (void)codexTakeUnsavedScriptsNote(id);
    TempDirTest::TearDown();
  }
  // Makes a pending edit: the mirror file gets the new text while the mapping still records
  // "old\n", and the scan finds the difference.
  void edit(const std::string& path, const std::string& text) {
    std::string local = mirrorBaseDir() + "/100/" + studioPathToLocalPath(path, "Script");
    write(local, text);
    upsertScriptMapping(id, path, ScriptMapping{local, "old\n", "Script"});
  }
  std::string id = "stop-report-chat";
  session::ClaudeSessionPtr s;
};

TEST_F(TurnEndSave, StopReportsEditsNotBeingSent) {
  edit("game.Workspace.A", "a edit\n");
  edit("game.Workspace.B", "b edit\n");
  // A background save of an earlier run is still sending A.
  auto marks = s->markCodexTurnEndSaveInFlight({{"game.Workspace.A", "a edit\n"}});
  // The mark for A holds the same text as its file, so the scan drops A and the notice counts one
  // script, B.
  auto notice = codexStopSaveNotice(*s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text,
            "1 script was edited but not saved to Studio: B (stopped before saving). Send a message asking to save "
            "the changes again.");
  // The notice shortens the path to B, while the note for the next prompt keeps it whole.
  EXPECT_NE(codexTakeUnsavedScriptsNote(id).find("game.Workspace.B (stopped before saving)"), std::string::npos);
  // The report was claimed: a save of this generation starts no more.
  EXPECT_FALSE(s->beginCodexTurnEndFlushForTurn(s->codexTurnGeneration()));
}

TEST_F(TurnEndSave, NoStopNoticeWhenASaveHoldsTheReportOrNothingIsPending) {
  // The save side takes the report first, so the stop gives no notice although A is pending.
  EXPECT_TRUE(s->beginCodexTurnEndFlushForTurn(s->codexTurnGeneration()));
  edit("game.Workspace.A", "a edit\n");
  EXPECT_FALSE(codexStopSaveNotice(*s).has_value());

  // Now the report is free again, but with the mapping gone there is nothing to tell.
  s->resetCodexTurnEndSave();
  removeScriptMappingsForSession(id);
  EXPECT_FALSE(codexStopSaveNotice(*s).has_value());
  EXPECT_EQ(codexTakeUnsavedScriptsNote(id), "");

  // An id of blanks is trimmed to nothing and returns before a claim is tried.
  auto blank = session::NewClaudeSession("  ", "/work/project");
  EXPECT_FALSE(codexStopSaveNotice(*blank).has_value());
}

TEST_F(TurnEndSave, StopWhileAnotherSnapshotReadsOrTheScanIsLate) {
  edit("game.Workspace.A", "a edit\n");
  // Held by hand, as if another snapshot were still reading: the stop answers "not checked"
  // instead of waiting for it.
  ASSERT_TRUE(s->tryStartCodexTurnEndSnapshot());
  auto notice = codexStopSaveNotice(*s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->text, kCodexNotCheckedNoticeText);
  EXPECT_TRUE(notice->scripts.empty());
  EXPECT_EQ(codexTakeUnsavedScriptsNote(id), "");  // nothing remembered
  s->finishCodexTurnEndSnapshot();

  // A limit of one nanosecond has passed before the scan can answer, which forces the late path.
  setCodexStopSaveScanLimitForTesting(1ns);
  codexAutoCommitResult late = codexStopSaveScan(*s, id);
  EXPECT_TRUE(late.NotChecked);
  EXPECT_TRUE(late.Failures.empty());
  // The late scan ends on its own and frees the snapshot flag.
  bool freed = false;
  // Polls up to 500 times, 10 ms apart, so the scan has about five seconds to end.
  for (int i = 0; i < 500 && !freed; ++i) {
    freed = s->tryStartCodexTurnEndSnapshot();
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
  s->finishCodexTurnEndSnapshot();
}

TEST_F(TurnEndSave, APlanThatWasNotClaimedDoesNothing) {
  // The stop side wins the report here, so the claim below fails and must leave no mark on A.
  EXPECT_TRUE(s->claimCodexStopSaveReport());
  codexUncommittedScriptChange c;
  c.ScriptPath = "game.Workspace.A";
  c.EditedContent = "x";
  codexTurnEndSavePlan plan = claimCodexTurnEndSavePlan(*s, s->codexTurnGeneration(), 1, {c}, false);
  EXPECT_FALSE(plan.claimed);
  EXPECT_EQ(s->codexTurnEndSaveInFlight({{"game.Workspace.A", "x"}}), std::vector<bool>{false});
  codexAutoCommitResult r = runCodexTurnEndSavePlan(*s, s->codexTurnGeneration(), std::move(plan));
  EXPECT_TRUE(r.Saved.empty() && r.Failures.empty());
  EXPECT_EQ(codexTakeUnsavedScriptsNote(id), "");

  // A claimed plan marks only what a save may send, until the plan goes.
  s->resetCodexTurnEndSave();
  // Both copies keep the text "x" and differ from c in their path and in the one field that bars
  // them from being sent.
  codexUncommittedScriptChange blocked = c;
  blocked.ScriptPath = "game.Workspace.B";
  blocked.BlockedKind = "not_sent";
  codexUncommittedScriptChange mirror = c;
  mirror.ScriptPath = "game.Workspace.C";
  mirror.FromMirror = true;
  {
    // This plan is never run: leaving the scope destroys it, and that alone has to drop the mark
    // on A.
    codexTurnEndSavePlan claimed =
        claimCodexTurnEndSavePlan(*s, s->codexTurnGeneration(), 1, {c, blocked, mirror}, false);
    ASSERT_TRUE(claimed.claimed);
    EXPECT_EQ(s->codexTurnEndSaveInFlight({{"game.Workspace.A", "x"}, {"game.Workspace.B", "x"},
                                           {"game.Workspace.C", "x"}}),
              (std::vector<bool>{true, false, false}));
  }
  EXPECT_EQ(s->codexTurnEndSaveInFlight({{"game.Workspace.A", "x"}}), std::vector<bool>{false});
}

}  // namespace turn_end_save_test
}  // namespace kavrino::sourcecontrol
