#include "agentenv/session_manager.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"
#include "claude/engine_stop.h"
#include "agentenv/mcp_config_file.h"
#include "platform/same_path.h"

namespace kavrino::agentenv {
namespace {

std::mutex gHookMu;
std::function<void(const std::string&)> gRemoveScriptMappings;  // guarded by gHookMu

void removeScriptMappingsForSession(const std::string& chatID) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(gHookMu);
    fn = gRemoveScriptMappings;
  }
  if (fn) fn(chatID);
}

// Go's Duration.Round(time.Second) for a non-negative duration: halves round up.
std::chrono::nanoseconds roundToSeconds(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  return std::chrono::duration_cast<seconds>(d + std::chrono::milliseconds(500));
}

}  // namespace

void setRemoveScriptMappingsForSession(std::function<void(const std::string& chatID)> fn) {
  std::lock_guard lock(gHookMu);
  gRemoveScriptMappings = std::move(fn);
}

SessionManager& sessionManager() {
  static SessionManager* manager = new SessionManager();  // lives as long as the process
  return *manager;
}

void SessionManager::Add(const std::string& chatID, ClaudeSessionPtr session) {
  std::unique_lock lock(mu_);
  sessions_[chatID] = std::move(session);
}

ClaudeSessionPtr SessionManager::Get(const std::string& chatID) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(chatID);
  return it == sessions_.end() ? nullptr : it->second;
}

int SessionManager::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(sessions_.size());
}

void SessionManager::Remove(const std::string& chatID) {
  ClaudeSessionPtr removed;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(chatID);
    if (it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
      retireLocked(*removed);
    }
  }
  if (removed) {
    removed->killProcesses(false);
    base::releaseFreeHeap();
  }
  removeScriptMappingsForSession(chatID);
}

void SessionManager::retireLocked(session::ClaudeSession& s) {
  // Under the registry lock, so that a new session of the same chat (which can only be
  // added after this) writes its files after these are gone, never before.
  s.retire();
  removeSessionTempFiles(s);
}

void SessionManager::visitSessions(const std::function<void(session::ClaudeSession&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [chatID, s] : sessions_) fn(*s);
}

std::vector<std::string> SessionManager::projectDirs() const {
  std::string tmp = base::cleanPath(base::tempDir());
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [chatID, s] : sessions_) {
    if (!s) continue;
    std::string dir;
    {
      std::lock_guard sessionLock(s->mu);
      dir = s->projectDir;
    }
    dir = base::cleanPath(base::trimSpace(dir));
    if (dir.empty() || dir[0] != '/' || dir == "/" || platform::samePath(dir, tmp)) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

int SessionManager::ResetClaudeProcesses() {
  std::vector<ClaudeSessionPtr> claudeSessions;
  {
    std::shared_lock lock(mu_);
    for (const auto& [chatID, s] : sessions_) {
      std::lock_guard sessionLock(s->mu);
      if (s->provider != "codex") claudeSessions.push_back(s);
    }
  }
  for (const auto& s : claudeSessions) s->killProcesses(true);
  return static_cast<int>(claudeSessions.size());
}

void SessionManager::killAllWithReason(const std::string& reason) {
  std::map<std::string, ClaudeSessionPtr> taken;
  std::chrono::nanoseconds wait;
  std::shared_ptr<session::TeardownInFlight> inFlight;
  {
    std::unique_lock lock(mu_);
    if (sessions_.empty()) return;
    // Counted before the sessions leave the registry: a shutdown that finds it empty next
    // must still see their clean-up as under way.
    inFlight = std::make_shared<session::TeardownInFlight>();
    taken.swap(sessions_);
    wait = killAllWait_;
    // At once, before the wait below: a turn of any of them ends and starts nothing more.
    for (const auto& entry : taken) retireLocked(*entry.second);
  }
  KLOG("[{}] Killing {} session(s)...", reason, taken.size());
  for (const auto& entry : taken) removeScriptMappingsForSession(entry.first);

  // The task owns the sessions, so they live until their processes are gone even when
  // this call has given up waiting.
  auto done = std::make_shared<base::OneShotEvent>();
  auto killTaken = [reason, taken = std::move(taken), done, wait, inFlight] {
    for (const auto& [chatID, s] : taken) {
      KLOG("[{}] Killing session {}", reason, chatID);
      s->killProcesses(false);
    }
    // The children had SIGTERM and a grace period; the clean-up is complete when they
    // are gone, so that none outlives a shutdown.
    (void)claude::awaitPendingTerminations(wait);
    base::releaseFreeHeap();
    done->fire();
  };
  // Without a task the processes are killed here, however long it takes.
  if (!base::startDetachedOrLog("[SESSION]", "session clean-up", killTaken)) killTaken();

  if (done->waitFor(wait)) {
    KLOG("[{}] Session cleanup complete", reason);
  } else {
    KLOG("[{}] Timed out after {} waiting for processes to exit", reason, base::goDuration(wait));
  }
}

int SessionManager::EvictIdleSessions(std::chrono::nanoseconds limit, session::SteadyTime now) {
  struct Evicted {
    std::string chatID;
    ClaudeSessionPtr session;
    std::chrono::nanoseconds idle;
  };
  std::vector<Evicted> evicted;
  std::shared_ptr<session::TeardownInFlight> inFlight;  // as in killAllWithReason
  {
    // Deciding and removing under one write lock: a Get after this cannot return an
    // evicted session.
    std::unique_lock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      session::IdleCheck check = it->second->ShouldEvictIdle(now, limit);
      if (check.evict) {
        if (!inFlight) inFlight = std::make_shared<session::TeardownInFlight>();
        retireLocked(*it->second);
        evicted.push_back({it->first, std::move(it->second), check.idle});
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : evicted) {
    KLOG("[SESSION] Evicting idle session {} after {}", e.chatID, base::goDuration(roundToSeconds(e.idle)));
    removeScriptMappingsForSession(e.chatID);
  }
  if (!evicted.empty()) {
    std::vector<ClaudeSessionPtr> sessions;
    for (auto& e : evicted) sessions.push_back(std::move(e.session));
    auto killEvicted = [sessions = std::move(sessions), inFlight] {
      for (const auto& s : sessions) s->killProcesses(false);
      base::releaseFreeHeap();
    };
    if (!base::startDetachedOrLog("[SESSION]", "idle session clean-up", killEvicted)) killEvicted();
  }
  return static_cast<int>(evicted.size());
}

void SessionManager::setKillAllWaitForTesting(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  killAllWait_ = wait;
}

}  // namespace kavrino::agentenv
