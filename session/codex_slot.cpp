// The Codex turn flags and the thread prewarm slot of ClaudeSession.
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "session/session.h"

namespace kavrino::session {

// Holds one turn identifier: marking a later turn replaces the earlier one, for which
// codexBillingTurnSpawnedSubagents then returns false.
void ClaudeSession::markCodexBillingTurnSpawnedSubagents(const std::string& turnID) {
  std::string id = base::trimSpaceCopy(turnID);
  if (id.empty()) return;
  std::lock_guard lock(mu);
  codexSubagentBillingTurnID = id;
}

bool ClaudeSession::codexBillingTurnSpawnedSubagents(const std::string& turnID) {
  std::string id = base::trimSpaceCopy(turnID);
  // A blank identifier must not match the stored one, which may itself be empty when no turn was
  // marked.
  if (id.empty()) return false;
  std::lock_guard lock(mu);
  return codexSubagentBillingTurnID == id;
}

void ClaudeSession::setCodexParentTurnEnded(bool ended) {
  std::lock_guard lock(mu);
  codexParentTurnEnded = ended;
}

bool ClaudeSession::codexParentTurnHasEnded() {
  std::lock_guard lock(mu);
  return codexParentTurnEnded;
}

// Claims the prewarm slot. The event's presence means a prewarm is in progress, so a second caller
// gets false, as does one whose engine already runs. A caller that gets true must end with
// FinishCodexPrewarm, or waiters run to their limit and the slot stays taken.
bool ClaudeSession::BeginCodexPrewarm() {
  std::lock_guard lock(mu);
  if (codexPrewarmDone || codexPersistentRunning) return false;
  codexPrewarmDone = std::make_shared<base::OneShotEvent>();
  // Remembers the lifecycle the prewarm began in; publishCodexPrewarmedThread refuses a result
  // from an older one.
  codexPrewarmGen = codexLifecycleGen;
  return true;
}

void ClaudeSession::FinishCodexPrewarm() {
  Signal done;
  {
    std::lock_guard lock(mu);
    done = std::move(codexPrewarmDone);
    codexPrewarmDone.reset();
  }
  // Fired after mu is released, so woken waiters can take it at once. A second call finds no event
  // and does nothing.
  if (done) done->fire();
}

std::pair<std::chrono::nanoseconds, bool> ClaudeSession::WaitForCodexPrewarm(std::chrono::nanoseconds limit) {
  Signal done;
  {
    std::lock_guard lock(mu);
    // The copy keeps the event alive when FinishCodexPrewarm empties the slot during the wait.
    done = codexPrewarmDone;
  }
  // No prewarm in progress counts as ended after zero wait. A true result says only that the
  // prewarm is over, not that it produced a thread.
  if (!done) return {std::chrono::nanoseconds(0), true};
  auto start = std::chrono::steady_clock::now();
  bool ended = done->waitFor(limit);
  return {std::chrono::steady_clock::now() - start, ended};
}

bool ClaudeSession::IsCodexThreadPrewarmed() {
  std::lock_guard lock(mu);
  return codexThreadPrewarmed;
}

uint64_t ClaudeSession::codexPrewarmGeneration() {
  std::lock_guard lock(mu);
  return codexPrewarmGen;
}

uint64_t ClaudeSession::codexLifecycleGeneration() {
  std::lock_guard lock(mu);
  return codexLifecycleGen;
}

// Stores a prewarmed thread with everything a later turn must match to use it. Skill sets the
// session does not keep are appended to unpin for the caller to release.
bool ClaudeSession::publishCodexPrewarmedThread(uint64_t generation,
                                                const CodexEngineClientPtr& client,
                                                const std::string& threadID, bool credits, const std::string& model,
                                                const std::shared_ptr<extensions::userSkillSet>& skillSet,
                                                const std::string& serviceTier,
                                                std::vector<std::shared_ptr<extensions::userSkillSet>>& unpin) {
  std::string fingerprint = skillSet ? skillSetFingerprint(skillSet) : "";
  std::lock_guard lock(mu);
  // The generation moved on since the prewarm began, so its result is refused; the session and
  // unpin stay untouched.
  if (codexLifecycleGen != generation) return false;
  codexThreadID = base::trimSpaceCopy(threadID);
  codexThreadModeKnown = !codexThreadID.empty();
  codexThreadUseKavrinoCredits = !codexThreadID.empty() && credits;
  codexThreadPrewarmed = true;
  codexPrewarmedThreadClient = client;
  codexPrewarmedThreadModel = model;
  codexPrewarmedThreadServiceTier = serviceTier;
  codexPrewarmedThreadSkillsFingerprint = fingerprint;
  // A set left from an earlier prewarm is handed out before its place is reused, so its pin is not
  // lost.
  if (codexPrewarmedThreadSkillSet) unpin.push_back(std::move(codexPrewarmedThreadSkillSet));
  codexPrewarmedThreadSkillSet.reset();
  // The session keeps the set only if this client is its current engine; otherwise the set goes
  // straight back through unpin.
  if (client && client == codexClient) codexPrewarmedThreadSkillSet = skillSet;
  else if (skillSet) unpin.push_back(skillSet);
  return true;
}

// Passing false clears the record and returns the skill set it held, or null, for the caller to
// unpin. Passing true only raises the flag.
std::shared_ptr<extensions::userSkillSet> ClaudeSession::setCodexThreadPrewarmed(bool value) {
  std::lock_guard lock(mu);
  codexThreadPrewarmed = value;
  if (value) return nullptr;
  codexPrewarmedThreadClient.reset();
  codexPrewarmedThreadModel.clear();
  codexPrewarmedThreadServiceTier.clear();
  codexPrewarmedThreadSkillsFingerprint.clear();
  return std::move(codexPrewarmedThreadSkillSet);
}

// Works once: the record is emptied whether or not it matches. After a prewarm for model "a", a
// request for "b" gets false, and so does a later one for "a". The thread identifier stays, and
// unpin receives any held set in every case.
bool ClaudeSession::consumeCodexPrewarmedThread(const CodexEngineClientPtr& client,
                                                const std::string& model, const std::string& serviceTier,
                                                std::shared_ptr<extensions::userSkillSet>& unpin) {
  std::lock_guard lock(mu);
  unpin = std::move(codexPrewarmedThreadSkillSet);
  codexPrewarmedThreadSkillSet.reset();
  if (!codexThreadPrewarmed) return false;
  bool usable = client && client == codexPrewarmedThreadClient && model == codexPrewarmedThreadModel &&
                serviceTier == codexPrewarmedThreadServiceTier;
  codexThreadPrewarmed = false;
  codexPrewarmedThreadClient.reset();
  codexPrewarmedThreadModel.clear();
  codexPrewarmedThreadServiceTier.clear();
  codexPrewarmedThreadSkillsFingerprint.clear();
  return usable;
}

bool ClaudeSession::discardCodexPrewarmedThreadOnSkillsChange(std::shared_ptr<extensions::userSkillSet>& unpin) {
  auto set = SkillSet();
  std::string current = set ? skillSetFingerprint(set) : "";
  std::string thread;
  {
    std::lock_guard lock(mu);
    // A missing skill set has an empty fingerprint on both sides, so having no skills before and
    // after counts as unchanged.
    if (!codexThreadPrewarmed || codexPrewarmedThreadSkillsFingerprint == current) return false;
    thread = codexThreadID;
  }
  KLOG("[PREWARM] Skills changed since prewarm built thread {}; starting a fresh thread (session={})", base::goQuote(thread),
       sessionID);
  // mu is released by now because this call and the next each lock it themselves. Clearing the
  // identifier also clears the thread's billing mode.
  unpin = setCodexThreadPrewarmed(false);
  SetCodexThreadID("");
  return true;
}

}  // namespace kavrino::session
