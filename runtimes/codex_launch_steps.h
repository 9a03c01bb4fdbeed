// The launch steps of the Codex runtime, in the order the engine calls them before an
// app-server start: verification and self-repair, pair learning, pre-launch repair, the
// launch copy, and the Codex home of the launch (a configuration recovery home when the
// user's config.toml is confirmed broken).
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

// The Codex home of a launch: a recovery home with the verdict it rests on for a credits
// chat while the user's config.toml is confirmed broken and recovery is on; otherwise
// blank (the user's own home, no verdict). Memory only while there is no verdict.
// (codex_config_recovery.cpp)
struct CodexLaunchHome {
  std::string home;
  std::shared_ptr<codexConfigVerdict> verdict;
};
CodexLaunchHome codexLaunchHome(const std::string& apiKey, bool credits);
// (codex_recovery_homes.h)
void unpinCodexConfigRecoveryHome(const std::string& home);
std::function<void()> lockCodexRecoveryHomeStart(const std::string& home);

}  // namespace kavrino::runtimes
