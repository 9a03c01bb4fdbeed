#include "claude/turn_guard.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "claude/run_prompt.h"
#include "claude/session.h"

namespace kavrino::claude {
namespace {

// How often a guarded wait looks at the kill signal.
constexpr auto kKillPoll = std::chrono::milliseconds(20);

}  // namespace

std::optional<base::Error> killedDuringTurn(ClaudeSession& s) {
  if (!s.isKilled()) return std::nullopt;
  return errClaudePromptInterrupted();
}

bool awaitUnlessKilled(ClaudeSession& s, std::function<void()> work) {
  Signal killed = s.killedChan();
  if (killed->fired()) return false;
  auto finished = std::make_shared<base::OneShotEvent>();
  std::thread([work = std::move(work), finished] {
    work();
    finished->fire();
  }).detach();
  while (!finished->waitFor(kKillPoll)) {
    if (killed->fired()) return false;
  }
  return true;
}

}  // namespace kavrino::claude
