// Engine ownership of ClaudeSession: detaching and retiring the Codex client, and the
// processes the chat owns.
#include <algorithm>

#include "base/log.h"
#include "base/process.h"
#include "session/session.h"

namespace kavrino::session {

pid_t CodexEngineClient::enginePID() const {
  auto p = engineProcess();
  // A child with a pid of zero or below counts as no child, so a caller gets either 0 or a
  // positive pid.
  return p && p->pid() > 0 ? p->pid() : 0;
}

TakenCodexEngine ClaudeSession::takeCodexEngine() {
  std::lock_guard lock(mu);
  TakenCodexEngine taken;
  // With no client held, the result is empty and any clean-up stays in the session.
  if (!codexClient) return taken;
  // Client and clean-up leave under one lock, so a second caller finds no client and the clean-up
  // gets a single owner. The std::function is set to null explicitly because a moved-from one is
  // left in an unspecified state.
  taken.client = std::move(codexClient);
  taken.cleanup = std::move(codexPersistentCleanup);
  codexClient.reset();
  codexPersistentCleanup = nullptr;
  codexPersistentRunning = false;
  return taken;
}

void ClaudeSession::retireCodexEngineIfCurrent(const CodexEngineClientPtr& client, const std::string& reason) {
  if (!client) return;
  bool owner = false;
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mu);
    // A client that has already been replaced is still shut down below, but the clean-up and the
    // running flag then belong to its successor and stay untouched.
    if (codexClient == client) {
      owner = true;
      cleanup = std::move(codexPersistentCleanup);
      codexClient.reset();
      codexPersistentCleanup = nullptr;
      codexPersistentRunning = false;
    }
  }
  KLOG("[CODEX] retiring app-server pid={} session={} reason={} owner={}", client->enginePID(), sessionID, reason,
       owner);
  // Both calls run after mu is released, and the clean-up waits until shutdown returns.
  client->shutdown();
  if (owner && cleanup) cleanup();
}

base::ProcessPtr ClaudeSession::sessionLegacyProcess() {
  std::lock_guard lock(mu);
  return cmd;
}

std::vector<base::ProcessPtr> ClaudeSession::ownedProcesses() {
  CodexEngineClientPtr client;
  std::vector<base::ProcessPtr> out;
  {
    std::lock_guard lock(mu);
    client = codexClient;
    out = {cmd, persistentCmd};
  }
  // The client's own lock is never taken under mu.
  if (client) out.insert(out.begin(), client->engineProcess());
  // Removing nulls here lets ownedProcessIDs dereference each entry unchecked.
  std::erase_if(out, [](const base::ProcessPtr& p) { return !p || p->pid() <= 0; });
  return out;
}

std::vector<int> ClaudeSession::ownedProcessIDs() {
  std::vector<int> pids;
  for (const auto& p : ownedProcesses()) pids.push_back(p->pid());
  return pids;
}

bool ClaudeSession::recordLastEventUUIDIfCurrent(const base::ProcessPtr& child, uint64_t generation,
                                                 const std::string& uuid) {
  std::lock_guard lock(mu);
  // A null child leaves the decision to the generation alone. Otherwise both must match, so a late
  // event from a replaced process cannot overwrite the current UUID.
  if (generation != persistentProcessGeneration || (child && child != persistentCmd)) return false;
  lastEventUUID = uuid;
  return true;
}

}  // namespace kavrino::session
