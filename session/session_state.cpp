// State accessors of ClaudeSession and its activity accounting.
#include "base/clock.h"
#include "session/session.h"

namespace kavrino::session {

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

std::shared_ptr<extensions::userSkillSet> ClaudeSession::SkillSet() {
  std::lock_guard lock(mu);
  return skillSet;
}

// Keeps a set already held and returns it, else stores and returns the one passed in. Check and
// store share one lock, so two callers racing to fill the empty field come away with the same set.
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

// Unlike the other accessors here, this one takes persistentLifecycleMu, not mu.
std::string ClaudeSession::GetPersistentMCPPath() {
  std::lock_guard lock(persistentLifecycleMu);
  return persistentMCPPath;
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
  // An unmatched finish leaves the count at zero. Were it to go below, the next start would bring
  // it back to zero and a running request would look idle.
  if (activeRequests > 0) --activeRequests;
  lastActivity = base::clock().steadyNow();
}

IdleCheck ClaudeSession::ShouldEvictIdle(SteadyTime now, std::chrono::nanoseconds maxIdle) {
  std::lock_guard lock(mu);
  // A running request, no recorded activity, or a limit of zero or less gives the empty verdict,
  // however long the session was idle. Otherwise reaching the limit is enough: 15 minutes idle
  // against a 15-minute limit evicts, 14:59 does not.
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

}  // namespace kavrino::session
