// The Claude engine's state of ClaudeSession that is plain bookkeeping: the persistent
// child's standard-error buffer and exit status, the upstream error count, whether a
// launch did work, the turn gates and dead-air activity, and the switch to a fresh
// conversation. The Claude driver (claude/) decides what these mean.
#include <cstddef>

#include "base/json.h"
#include "base/strings.h"
#include "session/claude_uuid.h"
#include "session/session.h"

namespace kavrino::session {

// ---- ClaudeSession: standard-error buffer and exit status.

void ClaudeSession::resetPersistentStderr() {
  // Lines and exit status share this lock and are cleared together, so a new child does not appear
  // with the status of the previous one.
  std::lock_guard lock(persistentStderrMu);
  persistentStderrLines.clear();
  persistentExitStatus.clear();
}

void ClaudeSession::appendPersistentStderr(const std::string& line) {
  std::string_view trimmed = base::trimSpace(line);
  // Blank lines are dropped and so do not push useful ones out of the limited buffer.
  if (trimmed.empty()) return;
  std::lock_guard lock(persistentStderrMu);
  persistentStderrLines.emplace_back(trimmed);
  // Keeps the newest lines. One line over the limit, the range from begin to end minus the limit
  // holds exactly the oldest line. The size test also keeps that subtraction inside the vector.
  if (persistentStderrLines.size() > kPersistentStderrLineLimit) {
    persistentStderrLines.erase(persistentStderrLines.begin(),
                                persistentStderrLines.end() - static_cast<std::ptrdiff_t>(kPersistentStderrLineLimit));
  }
}

// Returns a joined copy made under the lock, with no newline at the end; an empty buffer gives an
// empty string.
std::string ClaudeSession::getPersistentStderrText() {
  std::lock_guard lock(persistentStderrMu);
  std::string out;
  for (size_t i = 0; i < persistentStderrLines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += persistentStderrLines[i];
  }
  return out;
}

void ClaudeSession::setPersistentExitStatus(const std::string& status) {
  std::lock_guard lock(persistentStderrMu);
  persistentExitStatus = base::trimSpaceCopy(status);
}

std::string ClaudeSession::getPersistentExitStatus() {
  std::lock_guard lock(persistentStderrMu);
  return persistentExitStatus;
}

// ---- Upstream error counting and work events.

bool ClaudeSession::noteClaudeFatalAPIError(uint64_t promptID, uint64_t outputSeq) {
  std::lock_guard lock(persistentCompletionMu);
  // Counts errors in a row without new output for the same prompt. Calls with (5, 10), (5, 10) and
  // (5, 11) leave the count at 1, 2 and 1, because a changed sequence number means output arrived
  // in between.
  if (promptID != persistentFatalAPIErrorPromptID || outputSeq != persistentFatalAPIErrorSeq) {
    persistentFatalAPIErrorCount = 0;
    persistentFatalAPIErrorPromptID = promptID;
  }
  persistentFatalAPIErrorSeq = outputSeq;
  ++persistentFatalAPIErrorCount;
  return persistentFatalAPIErrorCount >= kFatalAPIErrorTurnLimit;
}

void ClaudeSession::notePersistentWorkEvent(const base::Json& event) {
  if (!event.is_object()) return;
  std::string type;
  if (auto it = event.find("type"); it != event.end() && it->is_string()) type = it->get<std::string>();
  // These events are not evidence of work by the launch. An object without a string type is not
  // filtered here and does count.
  if (type == "system" || type == "rate_limit_event") return;
  if (type == "result") {
    auto turns = event.find("num_turns");
    // A result with zero turns did nothing. One where the number is missing or not numeric still
    // counts as work.
    if (turns != event.end() && turns->is_number() && turns->get<double>() == 0) return;
  }
  std::lock_guard lock(persistentCompletionMu);
  persistentWorkEventSinceLaunch = true;
}

bool ClaudeSession::persistentLaunchDidWork() {
  std::lock_guard lock(persistentCompletionMu);
  return persistentWorkEventSinceLaunch;
}

// ---- Fresh conversations.

std::string ClaudeSession::resetClaudeSessionForFreshStart() {
  // A chat with an id gets its new UUID through ResetClaudeUUID; a blank id gets a random one.
  std::string id = base::trimSpace(sessionID).empty() ? newRandomUUID() : ResetClaudeUUID(sessionID);
  {
    // Released at the end of this block, so it is not held while resetPersistentStderr takes its
    // own lock.
    std::lock_guard lock(mu);
    claudeSession = id;
    hasHistory = false;
    needsRestart = false;
  }
  setLastEventUUID("");
  // Owned by the task that runs the chat's turn, which is the caller.
  resumeSessionAt.clear();
  turnCheckpoints.clear();
  resetPersistentStderr();
  {
    std::lock_guard lock(mu);
    // Remembered so that isFreshResetEcho can recognise this id when it is reported back.
    lastFreshResetSessionID = id;
    transcriptPersistChecked = false;
  }
  return id;
}

bool ClaudeSession::isFreshResetEcho(const std::string& claudeSessionID) {
  std::string_view id = base::trimSpace(claudeSessionID);
  std::lock_guard lock(mu);
  // True only until the conversation has history; after that the same id is an ordinary one. The
  // empty check keeps a blank id from matching when no reset has happened.
  return !id.empty() && id == lastFreshResetSessionID && !hasHistory;
}

// ---- Dead air and turn gates.

void ClaudeSession::markPersistentStreamActivity(SteadyTime at) {
  std::lock_guard lock(persistentCompletionMu);
  persistentLastStreamActivity = at;
}

SteadyTime ClaudeSession::persistentStreamActivityAt() {
  std::lock_guard lock(persistentCompletionMu);
  return persistentLastStreamActivity;
}

void ClaudeSession::markPersistentToolUseOpen(const std::string& toolUseID) {
  std::string id = base::trimSpaceCopy(toolUseID);
  if (id.empty()) return;
  std::lock_guard lock(persistentCompletionMu);
  // A set, so an id opened twice counts once and needs a single close.
  persistentOpenToolUseIDs.insert(std::move(id));
}

void ClaudeSession::markPersistentToolUseClosed(const std::string& toolUseID) {
  std::string id = base::trimSpaceCopy(toolUseID);
  if (id.empty()) return;
  std::lock_guard lock(persistentCompletionMu);
  // Trimmed the same way as on opening, so the two match; closing an unknown id does nothing.
  persistentOpenToolUseIDs.erase(id);
}

int ClaudeSession::openPersistentToolUseCount() {
  std::lock_guard lock(persistentCompletionMu);
  return static_cast<int>(persistentOpenToolUseIDs.size());
}

void ClaudeSession::clearPersistentTurnGates() {
  std::lock_guard lock(persistentCompletionMu);
  persistentActiveTaskIDs.clear();
  persistentBackgroundDefer.reset();
  persistentOpenToolUseIDs.clear();
  // Count, prompt and sequence are reset together, so the next error starts a new run at 1.
  persistentFatalAPIErrorCount = 0;
  persistentFatalAPIErrorPromptID = 0;
  persistentFatalAPIErrorSeq = 0;
}

void ClaudeSession::clearPersistentTurnGatingState() {
  // Called before the lock is taken, because it locks the same mutex itself. The two halves are
  // therefore not one atomic step, and another thread may run between them.
  clearPersistentTurnGates();
  std::lock_guard lock(persistentCompletionMu);
  persistentResolvedTaskIDs.clear();
  persistentPendingBackgroundIDs.clear();
  persistentBackgroundHintByID.clear();
  persistentConfirmedBackgroundIDs.clear();
}

}  // namespace kavrino::session
