// Supervision steps the Codex turn calls whose full rules come with later work (credits,
// the spend checkpoint, the turn-end commit). Each body here is the neutral one a turn
// must still work with: no verdict, nothing sent, nothing to save. The post-turn guard is
// complete: it keeps the engine's notifications drained while the turn finishes.
//
// Threading: the guard's drain runs on its own task; everything else on the turn's task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::codex::supervision {

// Drains the engine's notifications from the end of a turn until stopped, so nothing
// backs up while the post-turn steps run. drainOnce waits for one notification until the
// context it is given ends (at stop()), and returns false once the stream has ended. A
// stop therefore never waits out a receive.
class codexPostTurnGuard {
 public:
  codexPostTurnGuard(std::function<bool(const base::ContextPtr&)> drainOnce, std::chrono::nanoseconds window);
  ~codexPostTurnGuard() { stop(); }
  // Once; waits until the drain task has ended.
  void stop();
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - startedAt_; }
  std::chrono::steady_clock::time_point deadline() const { return startedAt_ + window_; }

 private:
  const std::chrono::steady_clock::time_point startedAt_;
  const std::chrono::nanoseconds window_;
  const base::ContextPtr stop_ = base::Context::withCancel(base::Context::background());
  std::thread task_;
};

std::unique_ptr<codexPostTurnGuard> startCodexPostTurnGuard(std::function<bool(const base::ContextPtr&)> drainOnce,
                                                            std::chrono::nanoseconds window);

}  // namespace kavrino::codex::supervision
