// Completion of a prompt sent to the persistent Claude child. A prompt completes exactly
// once, by whichever path comes first: a result event, the quiet period after a steered
// result, the background-agent hold watcher, the user's release of that hold, or a
// terminal error. Later attempts for the same prompt return false and send nothing.
//
// Also the Task-tool and background-task bookkeeping that decides whether a result
// really ends the turn. Every operation here takes persistentCompletionMu alone, except
// where noted; no message is sent while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
using ClaudeSessionPtr = std::shared_ptr<ClaudeSession>;
}  // namespace kavrino::session

namespace kavrino::claude {

// Completes the prompt: records it, sends the fallback text when nothing was streamed,
// flushes the Agents dock and sends "done", then wakes the prompt turn. False when the
// prompt was already completed or no longer owns the callback.
bool finishPersistentPrompt(session::ClaudeSession& s, uint64_t promptID, const session::StreamCallback& sink, bool hasAgentText,
                            const std::string& lastTextResponse);
// Completes the prompt without messages; the turn reports promptTerminalErr.
bool finishPersistentPromptWithError(session::ClaudeSession& s, uint64_t promptID);
// After 1.2 s, completes the prompt only if no output event arrived since outputSeq.
void finishPersistentPromptAfterQuiet(const session::ClaudeSessionPtr& s, uint64_t promptID, uint64_t outputSeq,
                                      session::StreamCallback sink, bool hasAgentText, std::string lastTextResponse);
// Parks the current prompt's completion while background agents run; a watcher
// completes it once their output stops (60 s checks; 900 s of quiet once the child
// confirmed a background task).
void deferPersistentCompletionForBackgroundTasks(const session::ClaudeSessionPtr& s, session::StreamCallback sink, bool hasAgentText,
                                                 std::string lastTextResponse);

void resetPersistentCompletionState(session::ClaudeSession& s);
void setPersistentPromptTerminalError(session::ClaudeSession& s, std::optional<base::Error> err);
std::optional<base::Error> getPersistentPromptTerminalError(session::ClaudeSession& s);
bool isPersistentPromptCompleted(session::ClaudeSession& s, uint64_t promptID);
void markPersistentSteered(session::ClaudeSession& s);
void setPersistentSteered(session::ClaudeSession& s, bool v);
bool hasPersistentSteerDuringPrompt(session::ClaudeSession& s);
// One empty result skipped per prompt: true the first time for the current prompt.
bool markPersistentEmptyResultSkipped(session::ClaudeSession& s);
void trackPersistentTaskToolUse(session::ClaudeSession& s, const std::string& id);
void clearPersistentTaskToolUse(session::ClaudeSession& s, const std::string& id);
bool isPersistentTaskResolved(session::ClaudeSession& s, const std::string& id);
bool hasActivePersistentTaskToolUse(session::ClaudeSession& s);
void trackPersistentBackgroundTask(session::ClaudeSession& s, const std::string& id, bool confirmed);
void clearPersistentBackgroundTask(session::ClaudeSession& s, const std::string& id);
bool isPersistentBackgroundTaskPending(session::ClaudeSession& s, const std::string& id);
bool hasPendingBackgroundTasks(session::ClaudeSession& s);
int pendingBackgroundTaskCount(session::ClaudeSession& s);
bool shouldEmitBackgroundProgressHint(session::ClaudeSession& s, const std::string& id, const std::string& text);
uint64_t markPersistentOutputEvent(session::ClaudeSession& s, const std::string& eventType);
uint64_t currentPersistentOutputSeq(session::ClaudeSession& s);

// Offers the prompt's one-slot completion signal a token; false when it already holds
// one (or there is none).
bool offerPromptDone(session::ClaudeSession& s);

// The error a prompt turn reports when the child died before completing the prompt:
// "persistent claude process died: <status>\n<stderr>" and its shorter forms.
base::Error persistentProcessDeathError(session::ClaudeSession& s);

// The sleeps of the quiet task and the hold watcher; tests drive them with a manual
// clock. nullptr restores real sleeping.
void setCompletionSleepForTesting(std::function<void(std::chrono::nanoseconds)> sleep);

}  // namespace kavrino::claude
