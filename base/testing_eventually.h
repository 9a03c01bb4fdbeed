// Test support: waiting for something another task or process makes happen.
#pragma once

#include <chrono>
#include <thread>

namespace kavrino::base {

// Polls pred until it holds or limit has passed; the last answer of pred. The limit only
// catches a hang: a loaded machine may take seconds for what is usually instant, so tests
// wait for positive outcomes this way rather than for a fixed pause.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kavrino::base
