#include "claude/turn_guard.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "base/thread.h"
#include "claude/run_prompt.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::Signal;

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
  auto guarded = [work, finished] {
    work();
    finished->fire();
  };
  // Without a task the work runs here, unguarded by the kill signal, rather than not at all.
  if (!base::startDetachedOrLog("[SESSION]", "guarded turn work", guarded)) {
    guarded();
    return !killed->fired();
  }
  while (!finished->waitFor(kKillPoll)) {
    if (killed->fired()) return false;
  }
  return true;
}

}  // namespace kavrino::claude
