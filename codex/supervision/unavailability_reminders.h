// Corrections for Codex models that work around the Studio tools: a false claim at the
// end of a turn that the commit tool or the Studio tools are unavailable, and (Luna
// models) shell commands on the script mirror during a turn. Each correction is given at
// most once per chat and script path, or per chat and user turn.
//
// Threading: the tables are process-wide, each behind its own lock held only for a
// lookup and an update.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codex/supervision/engine.h"
#include "session/session.h"

namespace kavrino::codex::supervision {

extern const char* const kCodexLunaShellNote;
extern const char* const kCodexToolsAvailableCorrection;

std::vector<std::string> codexSplitSentences(std::string_view text);
bool codexSentenceHasUnavailabilitySubject(std::string_view lowerSentence, bool luna);
bool codexSentenceHasUnavailabilityClaim(std::string_view lowerSentence, bool luna);
bool codexTextExcludedFromUnavailabilityClaim(std::string_view lowerText);
bool codexClaimsSourceControlUnavailable(std::string_view text, bool luna);
bool codexClaimsStudioToolsUnavailable(std::string_view text);

std::string buildCodexCommitToolReminderContinuationPrompt(const std::string& path);
bool codexCommitReminderAlreadyIssued(const std::string& chatID, const std::string& path);
void codexMarkCommitReminderIssued(const std::string& chatID, const std::string& path);
void codexClearCommitRemindersForSession(const std::string& chatID);

// The Luna nudge tables: once per chat and user turn.
enum class codexLunaNudge { shell, unavailable };
bool codexLunaTakeNudge(codexLunaNudge table, const std::string& chatID,
                        std::chrono::steady_clock::time_point userTurnStart);
void codexClearLunaShellNudgesForSession(const std::string& chatID);

// "empty", "search" or "unopened" when a shell item works on the script mirror instead
// of the tools; empty otherwise.
std::string codexLunaShellBypassReason(const std::string& chatID, const base::Json& item);

// Sends the Luna shell note to (thread, turn). Defaults to the repeat nudge's sender.
extern std::function<base::Status(const codexSupervisedEnginePtr& engine, const std::string& thread,
                                  const std::string& turn, const std::string& text)>
    codexLunaSteerSender;
// For a completed item of a Luna turn's own thread: once per user turn, a shell bypass of
// the script mirror steers the model back to the tools when Studio's edit socket is live
// (asked on a task of its own).
void maybeSteerLunaOffShell(session::ClaudeSession& s, const codexSupervisedEnginePtr& engine,
                            const std::string& thread, const std::string& turn, const base::Json& item);

}  // namespace kavrino::codex::supervision
