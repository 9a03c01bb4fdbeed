#include "claude/engine_stop.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "claude/codex_launches.h"
#include "claude/session.h"

namespace kavrino::claude {

pid_t CodexEngineClient::enginePID() const {
  auto p = engineProcess();
  return p && p->pid() > 0 ? p->pid() : 0;
}

base::Status killProcessTreeOnce(const base::ProcessPtr& process, std::string_view tag) {
  if (!process) return {};
  // The group first: the child's shells and MCP servers share it and would otherwise
  // outlive it. killTree refuses a child in our own group; the direct kill still runs.
  (void)process->killTree(SIGKILL);
  auto r = process->signal(SIGKILL);
  if (r || r.error().kind() == "finished" || r.error().sysErrno() == ESRCH) return {};
  KLOG("[{}] kill of PID {}: {}", tag, process->pid(), r.error().text());
  return base::fail(base::wrap(r.error(), fmt::format("kill pid {}", process->pid())));
}

namespace {

std::mutex gPendingMu;
std::condition_variable gPendingDone;
int gPending = 0;  // guarded by gPendingMu

}  // namespace

base::Status terminateProcessTree(const base::ProcessPtr& process, std::string_view tag,
                                  std::chrono::milliseconds grace) {
  if (!process) return {};
  if (grace <= std::chrono::milliseconds::zero() || !process->running()) return killProcessTreeOnce(process, tag);
  (void)process->killTree(SIGTERM);
  if (auto r = process->signal(SIGTERM); !r && r.error().kind() != "finished" && r.error().sysErrno() != ESRCH) {
    return killProcessTreeOnce(process, tag);
  }
  KLOG("[{}] SIGTERM to PID {}; SIGKILL after {} ms", tag, process->pid(), grace.count());
  {
    std::lock_guard lock(gPendingMu);
    ++gPending;
  }
  auto started = base::startDetached("the termination grace", [process, tag = std::string(tag), grace] {
    if (!process->waitFor(grace)) KLOG("[{}] PID {} still running after its grace period; SIGKILL", tag, process->pid());
    (void)process->killTree(SIGKILL);
    (void)process->signal(SIGKILL);
    std::lock_guard lock(gPendingMu);
    if (--gPending == 0) gPendingDone.notify_all();
  });
  if (!started) {
    // No grace without a task: the tree is killed now.
    {
      std::lock_guard lock(gPendingMu);
      if (--gPending == 0) gPendingDone.notify_all();
    }
    return killProcessTreeOnce(process, tag);
  }
  return {};
}

bool awaitPendingTerminations(std::chrono::nanoseconds limit) {
  std::unique_lock lock(gPendingMu);
  return gPendingDone.wait_for(lock, limit, [] { return gPending == 0; });
}

TakenCodexEngine ClaudeSession::takeCodexEngine() {
  std::lock_guard lock(mu);
  TakenCodexEngine taken;
  if (!codexClient) return taken;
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
  client->shutdown();
  if (owner && cleanup) cleanup();
}

namespace {

std::mutex gLaunchMu;
// Launches in flight per chat; guarded by gLaunchMu, taken under the chat's mu.
std::map<const ClaudeSession*, std::vector<CodexEngineClientPtr>> gLaunches;

bool eraseLaunchLocked(const ClaudeSession& s, const CodexEngineClientPtr& client) {
  auto it = gLaunches.find(&s);
  if (it == gLaunches.end()) return false;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), client);
  if (found == list.end()) return false;
  list.erase(found);
  if (list.empty()) gLaunches.erase(it);
  return true;
}

}  // namespace

bool codexLaunchAllowed(ClaudeSession& s, uint64_t generation) {
  if (s.isRetired() || s.isKilled()) return false;
  std::lock_guard lock(s.mu);
  return s.codexLifecycleGen == generation;
}

bool registerCodexLaunch(ClaudeSession& s, const CodexEngineClientPtr& client, uint64_t generation) {
  if (!client || s.isRetired() || s.isKilled()) return false;
  // The teardown advances the generation under mu before it takes the launches: a launch
  // registered under the old one is taken, and none is registered under the new one.
  std::lock_guard lock(s.mu);
  if (s.codexLifecycleGen != generation) return false;
  std::lock_guard registry(gLaunchMu);
  gLaunches[&s].push_back(client);
  return true;
}

bool unregisterCodexLaunch(ClaudeSession& s, const CodexEngineClientPtr& client) {
  std::lock_guard registry(gLaunchMu);
  return eraseLaunchLocked(s, client);
}

bool adoptCodexLaunch(ClaudeSession& s, const CodexEngineClientPtr& client, uint64_t generation,
                      const std::function<void()>& adopt) {
  std::lock_guard lock(s.mu);
  bool registered;
  {
    std::lock_guard registry(gLaunchMu);
    registered = eraseLaunchLocked(s, client);
  }
  if (!registered || s.codexLifecycleGen != generation) return false;
  if (adopt) adopt();
  return true;
}

std::vector<CodexEngineClientPtr> takeCodexLaunches(ClaudeSession& s) {
  std::lock_guard registry(gLaunchMu);
  auto it = gLaunches.find(&s);
  if (it == gLaunches.end()) return {};
  auto out = std::move(it->second);
  gLaunches.erase(it);
  return out;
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
  if (generation != persistentProcessGeneration || (child && child != persistentCmd)) return false;
  lastEventUUID = uuid;
  return true;
}

}  // namespace kavrino::claude
