#include "claude/engine_stop.h"

#include <signal.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/process.h"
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
  std::thread([process, tag = std::string(tag), grace] {
    if (!process->waitFor(grace)) KLOG("[{}] PID {} still running after its grace period; SIGKILL", tag, process->pid());
    (void)process->killTree(SIGKILL);
    (void)process->signal(SIGKILL);
    std::lock_guard lock(gPendingMu);
    if (--gPending == 0) gPendingDone.notify_all();
  }).detach();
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
