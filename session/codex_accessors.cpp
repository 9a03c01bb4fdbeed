// The Codex state's accessors on ClaudeSession: the thread and its billing mode, the
// turn flags and the app-server client's launch settings.
#include <utility>

#include "base/strings.h"
#include "session/session.h"

namespace kavrino::session {
namespace {

// The reader is shared by the whole process, so it has its own lock and not a session's mu.
std::mutex gReaderMu;
RolloutProviderReader gRolloutProviderReader;  // guarded by gReaderMu

std::string readCodexThreadRolloutProvider(const std::string& threadID) {
  RolloutProviderReader reader;
  {
    std::lock_guard lock(gReaderMu);
    // Copies the reader so that it runs after the lock is released: a slow read then does not
    // block setReadCodexThreadRolloutProvider or other lookups. Without a reader installed the
    // provider is an empty string.
    reader = gRolloutProviderReader;
  }
  return reader ? reader(threadID) : std::string();
}

}  // namespace

void setReadCodexThreadRolloutProvider(RolloutProviderReader fn) {
  std::lock_guard lock(gReaderMu);
  gRolloutProviderReader = std::move(fn);
}

std::string codexThreadOf(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.codexThreadID;
}

bool ClaudeSession::IsCodexPersistentRunning() {
  std::lock_guard lock(mu);
  return codexPersistentRunning;
}

std::string ClaudeSession::GetCodexPersistentAPIKey() {
  std::lock_guard lock(mu);
  return codexPersistentApiKey;
}

std::string ClaudeSession::GetCodexPersistentMCPPath() {
  std::lock_guard lock(mu);
  return codexPersistentMCPPath;
}

std::string ClaudeSession::GetCodexPersistentBillingTurnID() {
  std::lock_guard lock(mu);
  return codexPersistentBillingTurnID;
}

void ClaudeSession::SetCodexImmediateStopSent(bool sent) {
  std::lock_guard lock(mu);
  codexImmediateStopSent = sent;
}

// Reads and clears the flag in one step under mu, so one set is seen by at most one consumer.
bool ClaudeSession::ConsumeCodexImmediateStopSent() {
  std::lock_guard lock(mu);
  return std::exchange(codexImmediateStopSent, false);
}

void ClaudeSession::SetCodexTurnEmittedOutput(bool v) {
  std::lock_guard lock(mu);
  codexTurnEmittedOutput = v;
}

bool ClaudeSession::GetCodexTurnEmittedOutput() {
  std::lock_guard lock(mu);
  return codexTurnEmittedOutput;
}

void ClaudeSession::SetCodexTurnMadeProgress(bool v) {
  std::lock_guard lock(mu);
  codexTurnMadeProgress = v;
}

bool ClaudeSession::GetCodexTurnMadeProgress() {
  std::lock_guard lock(mu);
  return codexTurnMadeProgress;
}

void ClaudeSession::SetCodexUserTurnStartedAt(SteadyTime t) {
  std::lock_guard lock(mu);
  codexUserTurnStartedAt = t;
}

SteadyTime ClaudeSession::GetCodexUserTurnStartedAt() {
  std::lock_guard lock(mu);
  return codexUserTurnStartedAt;
}

void ClaudeSession::SetStrictCodexRewindResume(bool strict) {
  std::lock_guard lock(mu);
  strictCodexRewindResume = strict;
}

void ClaudeSession::SetCodexThreadID(const std::string& id) {
  std::lock_guard lock(mu);
  codexThreadID = base::trimSpaceCopy(id);
  // Without a thread there is no billing mode to remember. A non-blank identifier leaves both mode
  // flags as they are; MarkCodexThreadKavrinoCreditsMode records the mode.
  if (codexThreadID.empty()) {
    codexThreadModeKnown = false;
    codexThreadUseKavrinoCredits = false;
  }
}

void ClaudeSession::MarkCodexThreadKavrinoCreditsMode(bool credits) {
  std::lock_guard lock(mu);
  // A mode belongs to a thread, so it is ignored while none is set. This keeps the state that
  // SetCodexThreadID leaves after clearing.
  if (base::trimSpace(codexThreadID).empty()) return;
  codexThreadModeKnown = true;
  codexThreadUseKavrinoCredits = credits;
}

// Returns an empty string when the current thread may serve a request in the given billing mode,
// else the reason it may not. It changes nothing itself; dropping the thread is up to the caller.
std::string ClaudeSession::CodexThreadModeResetReason(bool credits) {
  std::string threadID;
  bool modeKnown = false;
  bool threadCredits = false;
  {
    std::lock_guard lock(mu);
    // The three values are copied under one lock so that the mode belongs to the thread it is
    // judged with.
    threadID = base::trimSpaceCopy(codexThreadID);
    modeKnown = codexThreadModeKnown;
    threadCredits = codexThreadUseKavrinoCredits;
  }
  // With no thread there is nothing to reuse. The next condition tests the flags before the
  // provider, so the rollout is read just for an own-key request on a thread of unknown mode.
  if (threadID.empty()) return "";
  // The rollout is read with no lock held: it is a file read.
  if (!modeKnown && !credits && readCodexThreadRolloutProvider(threadID) == "kavrino") {
    return "own-key request cannot reuse a restored Codex thread created on Kavrino Credits (rollout "
           "model_provider=kavrino)";
  }
  // A credits request needs a known mode, so here an unknown one is refused without consulting the
  // rollout.
  if (credits && !modeKnown) {
    return "managed Credits request cannot reuse a restored Codex thread whose kavrino_harness mode is unknown";
  }
  // Known modes must agree: a thread started with credits (true) and an own-key request (false)
  // differ, which gives the second text.
  if (modeKnown && threadCredits != credits) {
    return credits ? "managed Credits request cannot reuse a Codex thread that was started without kavrino_harness"
                   : "Kavrino Actions request cannot reuse a Codex thread that was started for managed Credits";
  }
  // Also reached by an own-key request on a thread of unknown mode whose provider is anything but
  // "kavrino", including an empty one.
  return "";
}

}  // namespace kavrino::session
