// The chat-context pieces a Codex turn and its driver share: whether the next turn must
// start a fresh thread with the conversation rebuilt, how a failed thread resume is
// classified, and the continuation of a turn whose model stream dropped mid-answer.
//
// Threading: runs on the chat's prompt task, which alone changes these session fields
// during a prompt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::session {
class ClaudeSession;
}
namespace kavrino::desktopwire {
struct StreamMessage;
}

namespace kavrino::codex {

// "none", "transient", "definitive" or "unknown". The app-server's "no rollout found"
// for an unknown thread is definitive as well.
std::string classifyCodexResumeFailure(const base::Error* err);

bool isCodexStreamDisconnectError(const base::Error* err);
bool shouldContinueCodexAfterStreamDisconnect(const base::Error* err, bool turnEmittedOutput,
                                              std::string_view threadID);

struct codexStreamContinuationHooks {
  std::function<bool()> madeProgress;                      // did the failed attempt make progress
  std::function<bool(std::chrono::nanoseconds)> wait;      // true when the chat was stopped first
  std::function<void(int attempt, const base::Error&)> retry;
  std::function<base::Status()> run;
};
// Up to two continuations, 5 s and then 10 s after a drop (times the testing factor);
// none when a continuation succeeded, else the last error.
base::Status continueCodexAfterStreamDisconnect(const base::Error& err, const codexStreamContinuationHooks& hooks);

// The session has something to rebuild a conversation from.
bool codexSessionReconstructable(session::ClaudeSession& s);
// True (once) when the next turn starts a fresh thread with the conversation rebuilt;
// the thread id and hasHistory are then cleared.
bool consumeCodexForcedContextReconstruction(session::ClaudeSession& s);
// After a degenerate turn: the thread is never resumed again; the next turn starts fresh,
// with the conversation rebuilt when the session can be.
void quarantinePoisonedCodexThread(session::ClaudeSession& s);

// The size in bytes of the thread's rollout file, found by its first entry below the
// Codex sessions roots; 0 for a blank id or when there is no readable regular file. The
// file found is looked at first the next time (the last 256 threads), so that a turn does
// not walk every rollout the user has while that file is still the thread's.
int64_t codexRolloutSizeBytes(const std::string& threadID);

// The same from the rollout path the session remembered for the thread (one stat, no walk)
// when the first-output switch's "startup" feature is on and the path's name holds the id;
// otherwise, or when that file is gone, codexRolloutSizeBytes.
int64_t codexRolloutSizeBytesFast(session::ClaudeSession& s, const std::string& threadID);

// A "compact" request of a Codex chat: keeps the 12 most recent user turns of the history
// and of the flat context, drops the thread and forces the next turn to rebuild the
// trimmed conversation on a fresh one. Nothing is sent to the engine; always "done".
base::Status RunCodexCompact(session::ClaudeSession& s, const std::function<void(desktopwire::StreamMessage)>& emit);

// KAVRINO_CODEX_BUDGETS_FOR_TESTING, read once: a factor in (0, 1] for the prompt's long
// waits so end-to-end tests need not sit through them; 1 when unset or invalid.
double codexBudgetFactor();
void setCodexBudgetFactorForTesting(double factor);  // 0 restores the environment's
std::chrono::nanoseconds codexBudget(std::chrono::nanoseconds full);

// The post-turn window (the budgeted 60 s), or KAVRINO_CODEX_POST_TURN_WINDOW_FOR_TESTING
// milliseconds (1 to 60000), read once: lets an end-to-end test hold a turn-end save past it.
std::chrono::nanoseconds codexPostTurnWindow();

}  // namespace kavrino::codex
