// What the user and the model are told after a Codex turn's script edits were committed:
// the "script_save_notice" texts, the once-per-edit conflict follow-up prompt, and the
// note put in front of the next user prompt of the chat.
//
// Threading: the builders are pure. The asked-conflict table and the pending next-turn
// notes are process-wide, each behind its own lock, never held while calling out.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/desktopwire/messages.h"
#include "sourcecontrol/turn_end_types.h"

namespace kavrino::sourcecontrol {

struct codexUnsavedScriptsDetail {
  std::string path;
  std::string reason;  // omitted from the JSON when empty
  bool operator==(const codexUnsavedScriptsDetail&) const = default;
};

struct codexUnsavedScriptsNotice {
  std::string state;  // "saved" or "unsaved"
  std::string text;
  std::vector<codexUnsavedScriptsDetail> scripts;
};

using codexNoticeEmitter = std::function<void(desktopwire::StreamMessage)>;

inline constexpr const char* kCodexNotCheckedNoticeText =
    "Kavrino couldn't check this turn's script edits before finishing, so any unsaved edits were not saved to "
    "Studio. Send a message asking to save the changes.";

std::string codexUnsavedScriptReason(const codexAutoCommitFailure& failure);
std::string codexShortScriptName(const std::string& path);
// "", "A", "A and B", "A, B and C".
std::string codexJoinScriptNames(const std::vector<std::string>& names);
codexUnsavedScriptsNotice buildCodexUnsavedScriptsNoticeWithScan(const std::vector<codexAutoCommitFailure>& failures,
                                                                  bool scanIncomplete);
codexUnsavedScriptsNotice buildCodexSavedScriptsNotice(const std::vector<std::string>& saved);

// The notice's "scripts": one object per detail ("reason" left out when empty), null for none.
base::Json codexNoticeScriptsJson(const std::vector<codexUnsavedScriptsDetail>& scripts);
// One "script_save_notice" message; nothing without an emitter or for a blank text.
void emitCodexScriptSaveNotice(const codexNoticeEmitter& emit, const std::string& state, const std::string& text,
                               const std::vector<codexUnsavedScriptsDetail>& scripts);
void emitCodexNotice(const codexNoticeEmitter& emit, const codexUnsavedScriptsNotice& notice);
void emitCodexNotCheckedNotice(const codexNoticeEmitter& emit);
// A stopped turn: the not-checked notice when NotChecked, then the "unsaved" notice when
// there are failures or the scan was incomplete.
void emitCodexStoppedTurnSaveNotices(const codexNoticeEmitter& emit, const codexAutoCommitResult& result);

// True when some "conflict" failure (path and edited text) was not handed to the model
// in this chat before; remembers them.
bool codexAutoCommitShouldAskModel(const std::string& sessionID, const std::vector<codexAutoCommitFailure>& failures,
                                   const std::map<std::string, std::string>& editedByPath);
void codexForgetAskedConflictsForSession(const std::string& sessionID);
std::string buildCodexAutoCommitFailureContinuationPrompt(const std::vector<codexAutoCommitFailure>& failures);
// First 8 bytes of the SHA-256, 16 lower-case hex digits.
std::string scriptContentFingerprint(std::string_view text);

// ---- Next-turn model notes.

inline constexpr size_t kCodexPendingTurnEndSavesMax = 512;
inline constexpr size_t kCodexNotePathsMax = 64;

void codexRememberTurnEndSaveOutcomeForNextTurn(const std::string& sessionID, const std::vector<std::string>& saved,
                                                const std::vector<codexAutoCommitFailure>& failures,
                                                const std::vector<std::string>& removed);
// The note and the prompt as the engine receives them; the note is consumed either way.
std::string codexPromptWithUnsavedScriptsNote(const std::string& sessionID, const std::string& prompt);
std::string codexTakeUnsavedScriptsNote(const std::string& sessionID);
std::string buildCodexPendingTurnEndSaveNote(const std::vector<std::string>& saved,
                                             const std::vector<codexAutoCommitFailure>& failures,
                                             const std::vector<std::string>& removed);
std::string buildCodexSavedScriptsModelNote(const std::vector<std::string>& saved,
                                            const std::vector<codexAutoCommitFailure>& failures);
std::string buildCodexUnsavedScriptsModelNote(const std::vector<codexAutoCommitFailure>& failures);
std::string buildCodexRemovedScriptsModelNote(const std::vector<std::string>& removed);
std::string joinCodexNextTurnNotes(const std::vector<std::string>& notes);
std::set<std::string> codexPathSet(const std::vector<std::string>& paths);
std::vector<std::string> codexMergeNotePaths(const std::vector<const std::vector<std::string>*>& lists,
                                             const std::vector<const std::set<std::string>*>& excluded);
std::vector<codexAutoCommitFailure> codexFailuresExcept(const std::vector<codexAutoCommitFailure>& failures,
                                                        const std::set<std::string>& paths);
size_t codexPendingTurnEndSaveCountForTesting();

}  // namespace kavrino::sourcecontrol
