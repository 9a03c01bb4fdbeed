// State accessors of ClaudeSession and its activity accounting.
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "claude/session.h"

namespace kavrino::claude {
namespace {

std::mutex gReaderMu;
RolloutProviderReader gRolloutProviderReader;  // guarded by gReaderMu

// Copies the reader out under gReaderMu and calls the copy after release, so a slow read does not
// block setReadCodexThreadRolloutProvider, and a reader may replace the hook without deadlocking.
// With no reader installed the result is an empty string, which CodexThreadModeResetReason takes
// as no objection.
std::string readCodexThreadRolloutProvider(const std::string& threadID) {
  RolloutProviderReader reader;
  {
    std::lock_guard lock(gReaderMu);
    reader = gRolloutProviderReader;
  }
  return reader ? reader(threadID) : std::string();
}

}  // namespace

// Takes effect for later lookups; one already running goes on with its own copy of the old reader.
void setReadCodexThreadRolloutProvider(RolloutProviderReader fn) {
  std::lock_guard lock(gReaderMu);
  gRolloutProviderReader = std::move(fn);
}

void ClaudeSession::SetMessageIndex(int64_t index) {
  std::lock_guard lock(mu);
  messageIndex = index;
}

int64_t ClaudeSession::GetMessageIndex() {
  std::lock_guard lock(mu);
  return messageIndex;
}

void ClaudeSession::SetSkillSet(std::shared_ptr<extensions::userSkillSet> set) {
  std::lock_guard lock(mu);
  skillSet = std::move(set);
}

// Hands out shared ownership, so the caller's set stays alive even if SetSkillSet replaces it
// meanwhile.
std::shared_ptr<extensions::userSkillSet> ClaudeSession::SkillSet() {
  std::lock_guard lock(mu);
  return skillSet;
}

// The check and the store share one lock, so the first non-null set wins when two callers race.
// Callers must go on with the returned set, which may not be the one they passed in.
std::shared_ptr<extensions::userSkillSet> ClaudeSession::fillSkillSetIfEmpty(
    std::shared_ptr<extensions::userSkillSet> set) {
  std::lock_guard lock(mu);
  if (!skillSet) skillSet = std::move(set);
  return skillSet;
}

bool ClaudeSession::IsPersistentRunning() {
  std::lock_guard lock(mu);
  return persistentRunning;
}

bool ClaudeSession::IsProcessRunning() {
  std::lock_guard lock(mu);
  return persistentRunning || running;
}

// Guarded by persistentLifecycleMu, unlike the Codex getters below, which take mu.
std::string ClaudeSession::GetPersistentMCPPath() {
  std::lock_guard lock(persistentLifecycleMu);
  return persistentMCPPath;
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

// Reads and clears under one lock: after SetCodexImmediateStopSent(true) the first call gets true
// and later ones get false until it is set again.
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
  // A blank id means there is no thread, so the recorded mode is dropped with it and cannot carry
  // over to a later thread. A non-blank id leaves both flags as they are.
  if (codexThreadID.empty()) {
    codexThreadModeKnown = false;
    codexThreadUseKavrinoCredits = false;
  }
}

void ClaudeSession::MarkCodexThreadKavrinoCreditsMode(bool credits) {
  std::lock_guard lock(mu);
  // Without a thread there is nothing the mode could describe, so the call is ignored.
  if (base::trimSpace(codexThreadID).empty()) return;
  codexThreadModeKnown = true;
  codexThreadUseKavrinoCredits = credits;
}

// Returns the reason why the current thread cannot serve a request of the given mode, or an empty
// string if it can or if there is no thread. The decision uses a snapshot taken under mu. The
// rollout is consulted only when the mode is unknown and the request is not on credits.
std::string ClaudeSession::CodexThreadModeResetReason(bool credits) {
  std::string threadID;
  bool modeKnown = false;
  bool threadCredits = false;
  {
    std::lock_guard lock(mu);
    threadID = base::trimSpaceCopy(codexThreadID);
    modeKnown = codexThreadModeKnown;
    threadCredits = codexThreadUseKavrinoCredits;
  }
  if (threadID.empty()) return "";
  // The rollout is read with no lock held: it is a file read.
  if (!modeKnown && !credits && readCodexThreadRolloutProvider(threadID) == "kavrino") {
    return "own-key request cannot reuse a restored Codex thread created on Kavrino Credits (rollout "
           "model_provider=kavrino)";
  }
  // An unknown mode is refused outright for credits, with no look at the rollout.
  if (credits && !modeKnown) {
    return "managed Credits request cannot reuse a restored Codex thread whose kavrino_harness mode is unknown";
  }
  // For example, a thread marked with credits=true and asked for credits=false gets the second
  // message; equal values fall through to reuse.
  if (modeKnown && threadCredits != credits) {
    return credits ? "managed Credits request cannot reuse a Codex thread that was started without kavrino_harness"
                   : "Kavrino Actions request cannot reuse a Codex thread that was started for managed Credits";
  }
  return "";
}

void ClaudeSession::MarkActive() {
  std::lock_guard lock(mu);
  lastActivity = base::clock().steadyNow();
}

void ClaudeSession::MarkRequestStarted() {
  std::lock_guard lock(mu);
  ++activeRequests;
  lastActivity = base::clock().steadyNow();
}

void ClaudeSession::MarkRequestFinished() {
  std::lock_guard lock(mu);
  // Stops at zero, so an unmatched finish cannot make the count negative and hide a later request.
  if (activeRequests > 0) --activeRequests;
  lastActivity = base::clock().steadyNow();
}

// Never evicts while a request is active, before any activity was recorded, or when maxIdle is
// zero or less. Otherwise the limit is inclusive: with maxIdle at 10 minutes, exactly 10 minutes
// idle evicts and 9 does not.
IdleCheck ClaudeSession::ShouldEvictIdle(SteadyTime now, std::chrono::nanoseconds maxIdle) {
  std::lock_guard lock(mu);
  if (activeRequests > 0 || lastActivity == SteadyTime{} || maxIdle <= std::chrono::nanoseconds::zero()) {
    return {};
  }
  auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastActivity);
  return {idle, idle >= maxIdle};
}

bool ClaudeSession::IsProcessingRequest() {
  std::lock_guard lock(mu);
  return activeRequests > 0;
}

void ClaudeSession::setLastEventUUID(const std::string& uuid) {
  std::lock_guard lock(mu);
  lastEventUUID = uuid;
}

std::string ClaudeSession::lastEventUUIDValue() {
  std::lock_guard lock(mu);
  return lastEventUUID;
}

}  // namespace kavrino::claude
