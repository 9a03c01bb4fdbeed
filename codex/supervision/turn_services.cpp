#include "codex/supervision/turn_services.h"

#include "base/thread.h"

namespace kavrino::codex::supervision {

codexPostTurnGuard::codexPostTurnGuard(std::function<bool(const base::ContextPtr&)> drainOnce,
                                       std::chrono::nanoseconds window)
    : startedAt_(std::chrono::steady_clock::now()), window_(window) {
  auto t = base::startThread("the post-turn drain", [this, drain = std::move(drainOnce)] {
    while (!stop_->done() && drain(stop_)) {
    }
  });
  if (t) {
    task_ = std::move(*t);
  } else {
    base::logThreadStartFailure("[CODEX]", t.error());
  }
}

void codexPostTurnGuard::stop() {
  stop_->cancel();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<codexPostTurnGuard> startCodexPostTurnGuard(std::function<bool(const base::ContextPtr&)> drainOnce,
                                                            std::chrono::nanoseconds window) {
  return std::make_unique<codexPostTurnGuard>(std::move(drainOnce), window);
}

}  // namespace kavrino::codex::supervision
