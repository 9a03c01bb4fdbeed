/*
 * Turns the outcome of a turn-end save into text for two readers. The user gets saved and unsaved
 * notices, handed to an emitter as stream messages. The model gets a follow-up prompt for failed
 * commits and notes that wait per chat until the next prompt takes them. Two maps hold the state
 * between turns, conflicts already raised and outcomes still pending, each behind its own mutex.
 * codexRememberTurnEndSaveOutcomeForNextTurn fills the pending map and codexTakeUnsavedScriptsNote
 * empties it chat by chat.
 */
#include "sourcecontrol/turn_end_notices.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {

namespace {

std::string noticeTrim(std::string_view s) { return base::trimSpaceCopy(s); }

// Serves as wording and as a marker: the notice builder compares reasons with this text to pick
// its closing advice, so a reason set by the commit run must be spelled the same.
const char* kStudioDidNotRespond = "Studio didn't respond";

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Hands a "script_save_notice" message ({"state","text","scripts"} as its content) to
// send; nothing for a blank text.
void sendScriptSaveNotice(const codexNoticeEmitter& send, const std::string& kind, const std::string& text,
                          const base::Json& scripts) {
  if (base::trimSpace(text).empty() || !send) return;
  base::Json content = base::Json::object();
  content["state"] = kind;
  content["text"] = text;
  content["scripts"] = scripts;
  std::string encoded;
  try {
    encoded = content.dump();
  } catch (const std::exception&) {
    return;  // invalid UTF-8 in a script detail
  }
  desktopwire::StreamMessage m;
  m.Type = "script_save_notice";
  m.Content = std::move(encoded);
  send(std::move(m));
}

}  // namespace

// A reason given with the failure wins; otherwise the kind picks one, and a kind not listed,
// "other" included, reads as a rejection by Studio.
std::string codexUnsavedScriptReason(const codexAutoCommitFailure& failure) {
  if (!base::trimSpace(failure.Reason).empty()) return failure.Reason;
  if (failure.Kind == "conflict") return "Studio changed it since it was read";
  if (failure.Kind == "not_sent" || failure.Kind == "transient") return kStudioDidNotRespond;
  if (failure.Kind == "unconfirmed") return "couldn't confirm the Studio version";
  return "Studio rejected the change";
}

// The last segment, decoded: game.Workspace.Door gives Door. A path that splits into nothing is
// shown as it is.
std::string codexShortScriptName(const std::string& path) {
  std::vector<std::string> segments = splitStudioPath(path);
  if (segments.empty()) return path;
  return decodeStudioPathSegment(segments.back());
}

// Two names give "A and B", three give "A, B and C".
std::string codexJoinScriptNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

// Builds the text in order: the count with names and reasons, advice per kind, the scan warning,
// then what to do next. One conflict on Door without a reason gives "1 script was edited but not
// saved to Studio: Door (Studio changed it since it was read). Your Studio copy of Door was left
// as it is. Send a message asking to save the changes again."
codexUnsavedScriptsNotice buildCodexUnsavedScriptsNoticeWithScan(const std::vector<codexAutoCommitFailure>& failures,
                                                                  bool scanIncomplete) {
  codexUnsavedScriptsNotice notice;
  notice.state = "unsaved";
  size_t n = failures.size();
  std::string text;
  if (n == 1) text = "1 script was edited but not saved to Studio: ";
  if (n > 1) text = fmt::format("{} scripts were edited but not saved to Studio: ", n);
  std::vector<std::string> conflicts, transients, unconfirmed;
  bool silent = false;
  for (size_t i = 0; i < n; ++i) {
    const codexAutoCommitFailure& f = failures[i];
    std::string reason = codexUnsavedScriptReason(f);
    std::string name = codexShortScriptName(f.ScriptPath);
    notice.scripts.push_back({f.ScriptPath, reason});
    if (i > 0) text += "; ";
    text += fmt::format("{} ({})", name, reason);
    if (f.Kind == "conflict") conflicts.push_back(name);
    if (f.Kind == "transient") transients.push_back(name);
    if (f.Kind == "unconfirmed") unconfirmed.push_back(name);
    if (reason == kStudioDidNotRespond) silent = true;
  }
  if (n > 0) text += ".";
  if (conflicts.size() == 1) text += " Your Studio copy of " + conflicts[0] + " was left as it is.";
  if (conflicts.size() > 1) {
    text += " Your Studio copies of " + codexJoinScriptNames(conflicts) + " were left as they are.";
  }
  if (!transients.empty()) text += " " + codexJoinScriptNames(transients) + " may not have saved \u2014 check Studio.";
  if (!unconfirmed.empty()) {
    text += " Ask Kavrino to re-read " + codexJoinScriptNames(unconfirmed) + " from Studio and save the changes.";
  }
  if (scanIncomplete) {
    text +=
        " This place has too many scripts to check them all for unsaved edits; if you edited others this turn, ask "
        "Kavrino to re-read and save them.";
  }
  // Skipped without failures, where the scan warning is the whole text and brings its own advice.
  // The trim below then removes that warning's leading space.
  if (n > 0) {
    text += silent ? " Check that the Kavrino plugin shows Connected in Studio, then send a message asking to save "
                     "the changes."
                   : " Send a message asking to save the changes again.";
  }
  notice.text = noticeTrim(text);
  return notice;
}

codexUnsavedScriptsNotice buildCodexSavedScriptsNotice(const std::vector<std::string>& saved) {
  codexUnsavedScriptsNotice notice;
  notice.state = "saved";
  std::string names;
  for (size_t i = 0; i < saved.size(); ++i) {
    if (i > 0) names += ", ";
    names += codexShortScriptName(saved[i]);
    notice.scripts.push_back({saved[i], ""});
  }
  notice.text = saved.size() == 1 ? "Kavrino saved your edited script to Studio: " + names + "."
                                  : fmt::format("Kavrino saved {} edited scripts to Studio: {}.", saved.size(), names);
  return notice;
}

// Starts as null and becomes an array at the first push_back, so an empty list is sent as JSON
// null, not as [].
base::Json codexNoticeScriptsJson(const std::vector<codexUnsavedScriptsDetail>& scripts) {
  base::Json details = nullptr;
  for (const codexUnsavedScriptsDetail& d : scripts) {
    base::Json one = base::Json::object();
    one["path"] = d.path;
    if (!d.reason.empty()) one["reason"] = d.reason;
    details.push_back(std::move(one));
  }
  return details;
}

void emitCodexScriptSaveNotice(const codexNoticeEmitter& emit, const std::string& state, const std::string& text,
                               const std::vector<codexUnsavedScriptsDetail>& scripts) {
  sendScriptSaveNotice(emit, state, text, codexNoticeScriptsJson(scripts));
}

void emitCodexNotice(const codexNoticeEmitter& emit, const codexUnsavedScriptsNotice& notice) {
  emitCodexScriptSaveNotice(emit, notice.state, notice.text, notice.scripts);
}

void emitCodexNotCheckedNotice(const codexNoticeEmitter& emit) {
  emitCodexScriptSaveNotice(emit, "unsaved", kCodexNotCheckedNoticeText, {});
}

// Both notices can go out, the not-checked one first. An incomplete scan is reported even when no
// script failed. Saved and removed scripts are not mentioned here.
void emitCodexStoppedTurnSaveNotices(const codexNoticeEmitter& emit, const codexAutoCommitResult& result) {
  if (result.NotChecked) emitCodexNotCheckedNotice(emit);
  if (!result.Failures.empty() || result.ScanIncomplete) {
    emitCodexNotice(emit, buildCodexUnsavedScriptsNoticeWithScan(result.Failures, result.ScanIncomplete));
  }
}

// ---- Conflict follow-up.

namespace {
std::mutex codexAutoCommitAskedConflictsMu;
// Per session, the path and content fingerprint of conflicts already raised. Entries stay until
// codexForgetAskedConflictsForSession drops the session.
std::map<std::string, std::set<std::string>> codexAutoCommitAskedConflicts;  // guarded by the mutex above
}  // namespace

// The first 8 bytes of the SHA-256, as 16 hex digits: enough to tell edits apart without keeping
// whole scripts in the set.
std::string scriptContentFingerprint(std::string_view text) {
  return base::hexEncode(base::sha256(text).substr(0, 8));
}

// True when at least one conflict hasn't been raised yet for this edited text. A new edit to the
// same script has another fingerprint and asks again. The call records what it sees, so the same
// input gives true the first time and false the second.
bool codexAutoCommitShouldAskModel(const std::string& sessionID, const std::vector<codexAutoCommitFailure>& failures,
                                   const std::map<std::string, std::string>& editedByPath) {
  std::lock_guard lock(codexAutoCommitAskedConflictsMu);
  std::set<std::string>& asked = codexAutoCommitAskedConflicts[sessionID];
  bool fresh = false;
  for (const codexAutoCommitFailure& f : failures) {
    if (f.Kind != "conflict") continue;
    auto it = editedByPath.find(f.ScriptPath);
    std::string content = it == editedByPath.end() ? "" : it->second;
    // The NUL keeps path and fingerprint apart. It is built as a one-character string because a
    // "\0" literal would append nothing.
    std::string key = f.ScriptPath + std::string(1, '\0') + scriptContentFingerprint(content);
    if (asked.insert(key).second) fresh = true;
  }
  return fresh;
}

void codexForgetAskedConflictsForSession(const std::string& sessionID) {
  std::lock_guard lock(codexAutoCommitAskedConflictsMu);
  codexAutoCommitAskedConflicts.erase(sessionID);
}

// Lists conflicts and failures without a kind and leaves the others out. The error text is quoted
// because the numbered steps ask the model to act on what it says.
std::string buildCodexAutoCommitFailureContinuationPrompt(const std::vector<codexAutoCommitFailure>& failures) {
  std::string out =
      "SCRIPT COMMIT FOLLOW-UP:\n"
      "You edited the following Roblox Studio script(s) locally but ended your turn without committing them. An "
      "automatic commit attempt failed:\n";
  for (const codexAutoCommitFailure& f : failures) {
    if (f.Kind == "conflict" || f.Kind.empty()) out += fmt::format("- {}: {}\n", f.ScriptPath, f.Err);
  }
  out +=
      "\nResolve this now:\n"
      "1. If the error indicates the Studio content changed, call kavrino_sourcecontrol_requestscript(path) to fetch "
      "the latest content, re-apply your intended edits, then call kavrino_sourcecontrol_commitscript(path).\n"
      "2. Otherwise retry kavrino_sourcecontrol_commitscript(path) for each script above.\n"
      "After committing, briefly confirm to the user what was changed. Do not mention this follow-up message or "
      "internal tool names.";
  return out;
}

// ---- Next-turn model notes.

namespace {

// What the next prompt of a chat should tell the model. Saved and removed paths add up over turns
// until taken; failures are replaced by those of the latest turn.
struct codexPendingTurnEndSave {
  std::vector<std::string> saved;
  std::vector<codexAutoCommitFailure> failures;
  std::vector<std::string> removed;
};

std::mutex codexPendingTurnEndSavesMu;
std::map<std::string, codexPendingTurnEndSave> codexPendingTurnEndSaves;  // guarded by the mutex above

std::string buildPendingNote(const codexPendingTurnEndSave& p) {
  return buildCodexPendingTurnEndSaveNote(p.saved, p.failures, p.removed);
}

// Matched by exact wording, so a change to these texts where the reason is set would let such
// failures into the model's note.
bool otherChatReason(const std::string& reason) {
  return reason == "another chat is still editing it" || reason == "another chat is still working in this place";
}

}  // namespace

std::set<std::string> codexPathSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths) {
    std::string t = noticeTrim(p);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Joins the lists in order and keeps a path at its first position. Comparison is on trimmed text,
// so the excluded sets must hold trimmed paths, as codexPathSet makes them.
std::vector<std::string> codexMergeNotePaths(const std::vector<const std::vector<std::string>*>& lists,
                                             const std::vector<const std::set<std::string>*>& excluded) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::vector<std::string>* list : lists) {
    for (const std::string& raw : *list) {
      std::string p = noticeTrim(raw);
      if (p.empty() || seen.count(p)) continue;
      bool skip = std::any_of(excluded.begin(), excluded.end(), [&](const std::set<std::string>* s) { return s->count(p) > 0; });
      if (skip) continue;
      seen.insert(p);
      out.push_back(std::move(p));
    }
  }
  // Keeps the newest entries: callers pass the older list first, so with three paths over the
  // limit the first three go.
  if (out.size() > kCodexNotePathsMax) out.erase(out.begin(), out.end() - kCodexNotePathsMax);
  return out;
}

std::vector<codexAutoCommitFailure> codexFailuresExcept(const std::vector<codexAutoCommitFailure>& failures,
                                                        const std::set<std::string>& paths) {
  std::vector<codexAutoCommitFailure> out;
  for (const codexAutoCommitFailure& f : failures) {
    if (!paths.count(noticeTrim(f.ScriptPath))) out.push_back(f);
  }
  return out;
}

// Merges this turn's outcome into what is still pending. A script saved earlier that fails now
// moves from saved to failures; one reported removed and now saved leaves the removed list. The
// read, merge and write happen under one lock so that another save or take can't slip in between.
void codexRememberTurnEndSaveOutcomeForNextTurn(const std::string& sessionID, const std::vector<std::string>& saved,
                                                const std::vector<codexAutoCommitFailure>& failures,
                                                const std::vector<std::string>& removed) {
  std::string id = noticeTrim(sessionID);
  if (id.empty()) return;
  std::vector<std::string> failedPaths;
  for (const codexAutoCommitFailure& f : failures) failedPaths.push_back(f.ScriptPath);
  std::set<std::string> failedSet = codexPathSet(failedPaths);
  std::set<std::string> removedSet = codexPathSet(removed);
  std::set<std::string> savedSet = codexPathSet(saved);

  std::lock_guard lock(codexPendingTurnEndSavesMu);
  auto it = codexPendingTurnEndSaves.find(id);
  codexPendingTurnEndSave previous = it == codexPendingTurnEndSaves.end() ? codexPendingTurnEndSave{} : it->second;
  codexPendingTurnEndSave next;
  next.saved = codexMergeNotePaths({&previous.saved, &saved}, {&failedSet, &removedSet});
  next.removed = codexMergeNotePaths({&previous.removed, &removed}, {&failedSet, &savedSet});
  next.failures = codexFailuresExcept(failures, removedSet);
  // The built note is the test, not the lists: failures put down to another chat yield no text, so
  // an outcome made of those alone leaves nothing pending.
  if (buildPendingNote(next).empty()) {
    if (it != codexPendingTurnEndSaves.end()) codexPendingTurnEndSaves.erase(it);
    return;
  }
  // Updating a chat that has an entry doesn't grow the map, so the limit matters just for a new
  // one. The entry given up is the first in ID order.
  if (it == codexPendingTurnEndSaves.end() && codexPendingTurnEndSaves.size() >= kCodexPendingTurnEndSavesMax) {
    codexPendingTurnEndSaves.erase(codexPendingTurnEndSaves.begin());
  }
  codexPendingTurnEndSaves[id] = std::move(next);
}

// Reading is also removing, so a note reaches one prompt. The text is built before the erase,
// which ends the entry it is built from.
std::string codexTakeUnsavedScriptsNote(const std::string& sessionID) {
  std::string id = noticeTrim(sessionID);
  std::lock_guard lock(codexPendingTurnEndSavesMu);
  auto it = codexPendingTurnEndSaves.find(id);
  if (it == codexPendingTurnEndSaves.end()) return "";
  std::string note = buildPendingNote(it->second);
  codexPendingTurnEndSaves.erase(it);
  return note;
}

std::string codexPromptWithUnsavedScriptsNote(const std::string& sessionID, const std::string& prompt) {
  std::string note = codexTakeUnsavedScriptsNote(sessionID);
  if (note.empty() || base::trimSpace(prompt).empty()) return prompt;
  return note + "\n\n" + prompt;
}

size_t codexPendingTurnEndSaveCountForTesting() {
  std::lock_guard lock(codexPendingTurnEndSavesMu);
  return codexPendingTurnEndSaves.size();
}

// Leaves out blank and repeated paths and those that also failed, so the model isn't told that one
// script is both saved and unsaved.
std::string buildCodexSavedScriptsModelNote(const std::vector<std::string>& saved,
                                            const std::vector<codexAutoCommitFailure>& failures) {
  std::set<std::string> failed;
  for (const codexAutoCommitFailure& f : failures) failed.insert(noticeTrim(f.ScriptPath));
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const std::string& raw : saved) {
    std::string p = noticeTrim(raw);
    if (p.empty() || failed.count(p) || !seen.insert(p).second) continue;
    paths.push_back(p);
  }
  if (paths.empty()) return "";
  return "[Kavrino note] At the end of your previous turn, Kavrino saved your local edits to these scripts to Roblox "
         "Studio: " +
         joinWith(paths, "; ") +
         ". You did not need to call kavrino_sourcecontrol_commitscript for them, and you should not tell the user "
         "they are unsaved. If the user asks to apply that change, it was already saved to Studio then; say so "
         "instead of re-applying the same patch. The user may have changed Studio since: if they say the change is "
         "not there, or you are unsure, call kavrino_sourcecontrol_requestscript to check Studio's current source "
         "before re-applying anything.";
}

// Failures put down to another chat are skipped. The reason is tested before the path is marked as
// seen, so a later failure of the same script can still be listed.
std::string buildCodexUnsavedScriptsModelNote(const std::vector<codexAutoCommitFailure>& failures) {
  std::vector<std::string> items;
  std::set<std::string> seen;
  for (const codexAutoCommitFailure& f : failures) {
    std::string reason = codexUnsavedScriptReason(f);
    if (otherChatReason(reason)) continue;
    std::string p = noticeTrim(f.ScriptPath);
    if (p.empty() || !seen.insert(p).second) continue;
    items.push_back(fmt::format("{} ({})", p, reason));
  }
  if (items.empty()) return "";
  return "[Kavrino note] Your previous turn's edits to these scripts were NOT saved to Roblox Studio: " +
         joinWith(items, "; ") +
         ". Saving works: if the user still wants these changes, call kavrino_sourcecontrol_requestscript for each "
         "script (it reloads Studio's current source into its Local file), re-apply your change there, then call "
         "kavrino_sourcecontrol_commitscript.";
}

std::string buildCodexRemovedScriptsModelNote(const std::vector<std::string>& removed) {
  if (removed.empty()) return "";
  bool one = removed.size() == 1;
  return "[Kavrino note] " + joinWith(removed, "; ") + " " + (one ? "was" : "were") +
         " no longer in Studio at the end of your previous turn (deleted, moved or renamed); " +
         (one ? "its" : "their") + " local edits were set aside, not saved.";
}

// Blank notes are skipped before the separator is added, so a missing note in the middle leaves no
// extra blank lines.
std::string joinCodexNextTurnNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (base::trimSpace(n).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += n;
  }
  return out;
}

// The order is saved, unsaved, removed. The result is empty when none of the three has anything to
// say, which codexRememberTurnEndSaveOutcomeForNextTurn relies on to drop an entry.
std::string buildCodexPendingTurnEndSaveNote(const std::vector<std::string>& saved,
                                             const std::vector<codexAutoCommitFailure>& failures,
                                             const std::vector<std::string>& removed) {
  return joinCodexNextTurnNotes({buildCodexSavedScriptsModelNote(saved, failures),
                                 buildCodexUnsavedScriptsModelNote(failures), buildCodexRemovedScriptsModelNote(removed)});
}

}  // namespace kavrino::sourcecontrol
