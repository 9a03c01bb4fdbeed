#include "codex/supervision/turn_services.h"

namespace kavrino::codex::supervision {

codexPostTurnGuard::codexPostTurnGuard(std::function<bool()> drainOnce, std::chrono::nanoseconds window)
    : startedAt_(std::chrono::steady_clock::now()), window_(window) {
  task_ = std::thread([this, drain = std::move(drainOnce)] {
    while (!stopped_.load() && drain()) {
    }
  });
}

void codexPostTurnGuard::stop() {
  stopped_ = true;
  if (task_.joinable()) task_.join();
}

std::unique_ptr<codexPostTurnGuard> startCodexPostTurnGuard(std::function<bool()> drainOnce,
                                                            std::chrono::nanoseconds window) {
  return std::make_unique<codexPostTurnGuard>(std::move(drainOnce), window);
}

}  // namespace kavrino::codex::supervision
