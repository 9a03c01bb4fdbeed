#include "session/codex_launches.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "session/session.h"

namespace kavrino::session {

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

}  // namespace kavrino::session
