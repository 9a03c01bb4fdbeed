// The launch steps of the Codex runtime, in the order the engine calls them before an
// app-server start: verification and self-repair, pair learning, pre-launch repair and the
// launch copy. The recovery homes are not carried out yet: their answers mean "nothing to
// do", so a launch runs in the user's own Codex home.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "runtimes/codex_launch_copy.h"
#include "runtimes/codex_launch_repair.h"
#include "runtimes/codex_pair.h"
#include "runtimes/codex_pair_learn.h"
#include "runtimes/codex_self_repair.h"

namespace kavrino::runtimes {

class codexConfigVerdict;

// The Codex home of a launch: always the user's own (blank home, no verdict).
struct CodexLaunchHome {
  std::string home;
  std::shared_ptr<codexConfigVerdict> verdict;
};
CodexLaunchHome codexLaunchHome(const std::string& apiKey, bool credits);
void unpinCodexConfigRecoveryHome(const std::string& home);
// Serialises starts in one recovery home; a no-op without a home. Returns the unlock.
std::function<void()> lockCodexRecoveryHomeStart(const std::string& home);

}  // namespace kavrino::runtimes
