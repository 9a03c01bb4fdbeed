/*
 * Checks turn-end reporting along two paths: commit failures or saved paths turned into notices
 * for an emitter, and per-session outcomes held until the next prompt takes them as notes. Wording
 * is compared literally, in many places as whole strings, so changing a phrase in the builders
 * means changing it here too. The asked-conflict and pending-note tables outlive a single test, so
 * the tests use their own session names and empty what they stored before ending. The limit test
 * depends on that, because it counts entries across the whole table.
 */
#include "sourcecontrol/turn_end_notices.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kavrino::sourcecontrol {
namespace turn_end_notices_test {

// Takes the kind and reason before the error text, because tests usually vary those two, and
// reorders them for the aggregate: path, error, kind, reason. An empty reason makes the builders
// derive the phrase from the kind, so "conflict" alone reads "Studio changed it since it was
// read".
codexAutoCommitFailure failure(std::string path, std::string kind, std::string reason = "", std::string err = "e") {
  return {std::move(path), std::move(err), std::move(kind), std::move(reason)};
}

// Compares complete texts, since the closing sentences depend on the mix of kinds. A conflict adds
// that the Studio copy was left alone, "unconfirmed" adds a request to re-read, and a Studio that
// didn't respond swaps the usual closing for plugin connection advice.
TEST(TurnEndNotices, UnsavedNoticeTexts) {
  struct Case {
    std::vector<codexAutoCommitFailure> failures;
    // Passed as scanIncomplete. With no failures, the text consists of the scan sentence alone.
    bool scan;
    std::string text;
  } cases[] = {
      {{failure("game.ServerScriptService.Main", "conflict")},
       false,
       "1 script was edited but not saved to Studio: Main (Studio changed it since it was read). Your Studio copy of "
       "Main was left as it is. Send a message asking to save the changes again."},
      {{failure("game.Workspace.A", "transient"), failure("game.Workspace.B", "not_sent", "Studio didn't respond")},
       false,
       "2 scripts were edited but not saved to Studio: A (Studio didn't respond); B (Studio didn't respond). A may "
       "not have saved \u2014 check Studio. Check that the Kavrino plugin shows Connected in Studio, then send a "
       "message asking to save the changes."},
      {{failure("game.Workspace.A", "conflict"), failure("game.Workspace.B", "conflict"),
        failure("game.Workspace.C", "conflict")},
       false,
       "3 scripts were edited but not saved to Studio: A (Studio changed it since it was read); B (Studio changed "
       "it since it was read); C (Studio changed it since it was read). Your Studio copies of A, B and C were left "
       "as they are. Send a message asking to save the changes again."},
      {{},
       true,
       "This place has too many scripts to check them all for unsaved edits; if you edited others this turn, ask "
       "Kavrino to re-read and save them."},
      {{failure("game.Workspace.X", "not_sent", "another chat is still editing it")},
       false,
       "1 script was edited but not saved to Studio: X (another chat is still editing it). Send a message asking to "
       "save the changes again."},
      {{failure("game.Workspace.Door", "unconfirmed", "it wasn't read from Studio in this chat")},
       false,
       "1 script was edited but not saved to Studio: Door (it wasn't read from Studio in this chat). Ask Kavrino to "
       "re-read Door from Studio and save the changes. Send a message asking to save the changes again."},
      {{failure("game.ServerScriptService.Main", "not_sent", "stopped before saving")},
       false,
       "1 script was edited but not saved to Studio: Main (stopped before saving). Send a message asking to save "
       "the changes again."},
      {{failure("game.Workspace[\"Main Loop\"]", "other")},
       false,
       "1 script was edited but not saved to Studio: Main Loop (Studio rejected the change). Send a message asking "
       "to save the changes again."},
  };
  // In the second case, A is "transient" with no reason and B is "not_sent" with an explicit one,
  // yet both read "Studio didn't respond". Only A gets "may not have saved", because a change that
  // was never sent cannot have landed.
  for (const Case& c : cases) {
    codexUnsavedScriptsNotice n = buildCodexUnsavedScriptsNoticeWithScan(c.failures, c.scan);
    EXPECT_EQ(n.state, "unsaved");
    EXPECT_EQ(n.text, c.text);
    // One detail per failure; the scan-only case therefore has an empty list although its state is
    // still "unsaved".
    EXPECT_EQ(n.scripts.size(), c.failures.size());
  }
  // The detail keeps the full path while the text shows only the short name, and it stores the
  // derived reason, not the empty one passed in.
  auto one = buildCodexUnsavedScriptsNoticeWithScan({failure("game.ServerScriptService.Main", "conflict")}, false);
  EXPECT_EQ(one.scripts[0], (codexUnsavedScriptsDetail{"game.ServerScriptService.Main",
                                                       "Studio changed it since it was read"}));
}

TEST(TurnEndNotices, SavedNoticeAndEmittedMessages) {
  // Saved names are joined by plain commas, unlike the "A, B and C" form in the conflict sentence.
  // A single script switches to wording without a count.
  EXPECT_EQ(buildCodexSavedScriptsNotice({"game.Workspace.A", "game.Workspace.B"}).text,
            "Kavrino saved 2 edited scripts to Studio: A, B.");
  EXPECT_EQ(buildCodexSavedScriptsNotice({"game.Workspace.Door"}).text,
            "Kavrino saved your edited script to Studio: Door.");

  std::vector<desktopwire::StreamMessage> sent;
  // Captures sent by reference, so sent has to outlive the emitter.
  codexNoticeEmitter emit = [&](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  emitCodexScriptSaveNotice(emit, "unsaved", "  ", {});
  // nullptr becomes an empty std::function, which would throw if called; the emit function has to
  // test for it first.
  emitCodexScriptSaveNotice(nullptr, "unsaved", "text", {});
  EXPECT_TRUE(sent.empty());

  // Sets both conditions at once to fix the order: the not-checked notice goes out first, then the
  // list of unsaved scripts.
  codexAutoCommitResult stopped;
  stopped.NotChecked = true;
  stopped.Failures = {failure("game.Workspace.A", "not_sent", "stopped before saving")};
  emitCodexStoppedTurnSaveNotices(emit, stopped);
  // Asserts instead of expecting, because the lines below index both messages.
  ASSERT_EQ(sent.size(), 2u);
  base::Json first = base::Json::parse(sent[0].Content);
  EXPECT_EQ(sent[0].Type, "script_save_notice");
  EXPECT_EQ(first["text"], kCodexNotCheckedNoticeText);
  EXPECT_TRUE(first["scripts"].is_null());
  base::Json second = base::Json::parse(sent[1].Content);
  // Compares the serialized string, so key order counts as well: state, text, scripts, and within
  // a script path before reason.
  EXPECT_EQ(second.dump(),
            R"({"state":"unsaved","text":"1 script was edited but not saved to Studio: A (stopped before saving). )"
            R"(Send a message asking to save the changes again.","scripts":[{"path":"game.Workspace.A","reason":)"
            R"("stopped before saving"}]})");
}

TEST(TurnEndNotices, ConflictFollowUpAskedOncePerEdit) {
  std::string session = "asked-conflicts";
  std::vector<codexAutoCommitFailure> conflict = {failure("game.Workspace.Door", "conflict")};
  // The edited text is part of what is remembered: v1 asks once, a repeat of v1 stays silent, and
  // v2 on the same path asks again.
  EXPECT_TRUE(codexAutoCommitShouldAskModel(session, conflict, {{"game.Workspace.Door", "v1"}}));
  EXPECT_FALSE(codexAutoCommitShouldAskModel(session, conflict, {{"game.Workspace.Door", "v1"}}));
  EXPECT_TRUE(codexAutoCommitShouldAskModel(session, conflict, {{"game.Workspace.Door", "v2"}}));
  // A kind other than "conflict" never triggers the follow-up, even on a path not seen before; the
  // edited text may be missing from the map here.
  EXPECT_FALSE(codexAutoCommitShouldAskModel(session, {failure("game.Workspace.Other", "transient")}, {}));
  codexForgetAskedConflictsForSession(session);
  EXPECT_TRUE(codexAutoCommitShouldAskModel(session, conflict, {{"game.Workspace.Door", "v1"}}));
  codexForgetAskedConflictsForSession(session);

  std::string prompt = buildCodexAutoCommitFailureContinuationPrompt(
      {failure("game.Workspace.Door", "conflict", "", "Script changed in Studio after it was requested"),
       failure("game.Workspace.Lamp", "transient", "", "timeout waiting for studio")});
  // The prompt quotes the failure's error text, where the notices and next-turn notes use the
  // reason phrase.
  EXPECT_NE(prompt.find("- game.Workspace.Door: Script changed in Studio after it was requested\n"), std::string::npos);
  EXPECT_EQ(prompt.find("Lamp"), std::string::npos);
  EXPECT_TRUE(prompt.starts_with("SCRIPT COMMIT FOLLOW-UP:\nYou edited"));
  EXPECT_TRUE(prompt.ends_with("Do not mention this follow-up message or internal tool names."));
  EXPECT_EQ(scriptContentFingerprint(""), "e3b0c44298fc1c14");
}

// Both heads end just before the path list, so a test can append the first expected path directly
// and pin its position.
const std::string kSavedHead =
    "[Kavrino note] At the end of your previous turn, Kavrino saved your local edits to these scripts to Roblox "
    "Studio: ";
const std::string kUnsavedHead =
    "[Kavrino note] Your previous turn's edits to these scripts were NOT saved to Roblox Studio: ";

TEST(TurnEndNotices, NextPromptCarriesSavedAndUnsavedNotes) {
  std::string s = "notes-1";
  codexRememberTurnEndSaveOutcomeForNextTurn(s, {"game.ServerScriptService.Main"},
                                             {failure("game.Workspace.Door", "conflict")}, {});
  // Order in the result is saved note, unsaved note, then the user's prompt, separated by blank
  // lines.
  std::string input = codexPromptWithUnsavedScriptsNote(s, "fix it");
  ASSERT_TRUE(input.starts_with(kSavedHead + "game.ServerScriptService.Main. You did not need"));
  size_t unsaved = input.find("\n\n" + kUnsavedHead + "game.Workspace.Door (Studio changed it since it was read). ");
  ASSERT_NE(unsaved, std::string::npos);
  EXPECT_TRUE(input.ends_with("then call kavrino_sourcecontrol_commitscript.\n\nfix it"));
  EXPECT_EQ(codexPromptWithUnsavedScriptsNote(s, "again"), "again");  // consumed
}

TEST(TurnEndNotices, OutcomesMergeBeforeTheNoteIsTaken) {
  std::string s = "notes-merge";
  // Saved, then failing later: only in the unsaved note.
  codexRememberTurnEndSaveOutcomeForNextTurn(s, {"game.Workspace.A"}, {}, {});
  codexRememberTurnEndSaveOutcomeForNextTurn(s, {}, {failure("game.Workspace.A", "conflict")}, {});
  std::string note = codexTakeUnsavedScriptsNote(s);
  EXPECT_EQ(note.find(kSavedHead), std::string::npos);
  EXPECT_TRUE(note.starts_with(kUnsavedHead + "game.Workspace.A ("));

  // Failed, then saved: only saved. Removed, then saved: leaves the removed list.
  codexRememberTurnEndSaveOutcomeForNextTurn(s, {}, {failure("game.Workspace.A", "conflict")}, {"game.Workspace.B"});
  codexRememberTurnEndSaveOutcomeForNextTurn(s, {"game.Workspace.A", "game.Workspace.B"}, {}, {});
  // rfind with position 0 matches only at the start of the note. The period after B shows that the
  // list ends there.
  EXPECT_EQ(codexTakeUnsavedScriptsNote(s).rfind(kSavedHead + "game.Workspace.A; game.Workspace.B. ", 0), 0u);

  // Another chat's reason: no unsaved item, yet kept out of the saved list.
  codexRememberTurnEndSaveOutcomeForNextTurn(
      s, {"game.Workspace.C", "game.Workspace.D"},
      {failure("game.Workspace.C", "not_sent", "another chat is still editing it")}, {});
  // Comparing the whole note also rules out an unsaved section for C.
  EXPECT_EQ(codexTakeUnsavedScriptsNote(s), buildCodexSavedScriptsModelNote({"game.Workspace.D"}, {}));

  // Removed notes: singular and plural.
  EXPECT_EQ(buildCodexRemovedScriptsModelNote({"game.Workspace.A"}),
            "[Kavrino note] game.Workspace.A was no longer in Studio at the end of your previous turn (deleted, moved "
            "or renamed); its local edits were set aside, not saved.");
  EXPECT_EQ(buildCodexRemovedScriptsModelNote({"game.Workspace.A", "game.Workspace.B"}),
            "[Kavrino note] game.Workspace.A; game.Workspace.B were no longer in Studio at the end of your previous "
            "turn (deleted, moved or renamed); their local edits were set aside, not saved.");

  // 70 saved paths over several runs: the last 64 remain.
  for (int run = 0; run < 7; ++run) {
    // Seven runs of ten give S0 to S69. Keeping the last 64 drops the first six, S0 to S5, so the
    // list begins at S6.
    std::vector<std::string> saved;
    for (int i = 0; i < 10; ++i) saved.push_back("game.Workspace.S" + std::to_string(run * 10 + i));
    codexRememberTurnEndSaveOutcomeForNextTurn(s, saved, {}, {});
  }
  note = codexTakeUnsavedScriptsNote(s);
  // The semicolon matters: without it the search would also hit S50 to S59, which are kept.
  EXPECT_EQ(note.find("game.Workspace.S5;"), std::string::npos);
  EXPECT_NE(note.find("Studio: game.Workspace.S6; "), std::string::npos);
  EXPECT_NE(note.find("game.Workspace.S69. "), std::string::npos);
}

TEST(TurnEndNotices, EmptyOutcomesAndTheSessionLimit) {
  // Counts are taken relative to this value, as the table is shared with the other tests.
  size_t before = codexPendingTurnEndSaveCountForTesting();
  codexRememberTurnEndSaveOutcomeForNextTurn("notes-empty", {}, {}, {});
  EXPECT_EQ(codexPendingTurnEndSaveCountForTesting(), before);
  codexRememberTurnEndSaveOutcomeForNextTurn("notes-empty", {}, {failure("game.Workspace.A", "other")}, {});
  EXPECT_EQ(codexPendingTurnEndSaveCountForTesting(), before + 1);
  // Saved paths accumulate over runs, but failures are replaced by the latest run's. Here that
  // leaves nothing to report, so the entry itself goes away.
  codexRememberTurnEndSaveOutcomeForNextTurn("notes-empty", {}, {}, {});  // failures replaced by none
  EXPECT_EQ(codexPendingTurnEndSaveCountForTesting(), before);

  codexRememberTurnEndSaveOutcomeForNextTurn("notes-blank", {"game.Workspace.A"}, {}, {});
  // A blank prompt comes back unchanged without the note, and the note is still used up, as the
  // next line confirms.
  EXPECT_EQ(codexPromptWithUnsavedScriptsNote("notes-blank", "  "), "  ");
  EXPECT_EQ(codexTakeUnsavedScriptsNote("notes-blank"), "");

  // Starts at the current count so that the table ends exactly at the limit. From an empty table
  // this creates fill-0 to fill-511, which makes the fill-0 call below an update of an existing
  // session.
  for (size_t i = codexPendingTurnEndSaveCountForTesting(); i < kCodexPendingTurnEndSavesMax; ++i) {
    codexRememberTurnEndSaveOutcomeForNextTurn("fill-" + std::to_string(i), {"game.Workspace.A"}, {}, {});
  }
  EXPECT_EQ(codexPendingTurnEndSaveCountForTesting(), kCodexPendingTurnEndSavesMax);
  codexRememberTurnEndSaveOutcomeForNextTurn("fill-0", {"game.Workspace.B"}, {}, {});  // an update never evicts
  EXPECT_EQ(codexPendingTurnEndSaveCountForTesting(), kCodexPendingTurnEndSavesMax);
  // A new session at the limit pushes out an older entry: the count stays at 512 and the
  // newcomer's own note survives.
  codexRememberTurnEndSaveOutcomeForNextTurn("the-513th", {"game.Workspace.A"}, {}, {});
  EXPECT_EQ(codexPendingTurnEndSaveCountForTesting(), kCodexPendingTurnEndSavesMax);
  EXPECT_NE(codexTakeUnsavedScriptsNote("the-513th"), "");
  // Drains the table for whatever runs next in this process. One of these sessions was pushed out
  // above, and taking a note that isn't there just returns an empty string.
  for (size_t i = 0; i < kCodexPendingTurnEndSavesMax; ++i) codexTakeUnsavedScriptsNote("fill-" + std::to_string(i));
}

}  // namespace turn_end_notices_test
}  // namespace kavrino::sourcecontrol
