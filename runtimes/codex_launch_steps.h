// Launch steps of the Codex runtime that the server does not carry out yet: managed
// runtime verification, pairing, repair and launch copies. Each states
// the answer the engine gets until the step is built, and each answer means "nothing to
// do": the executable found is launched as it is, in the user's own Codex home.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace kavrino::runtimes {

class codexConfigVerdict;

// Nothing to verify, learn or repair before a launch.
void verifyManagedCodexRuntimeBeforeLaunch(const std::string& executable);
void learnCodexRuntimePairBeforeLaunch(const std::string& executable);
void repairManagedCodexRuntimeBeforeLaunch(const std::string& executable);
// (the executable itself, staging succeeded).
std::pair<std::string, bool> prepareCodexLaunchBinaryForCodeMode(const std::string& executable);
// 0: cannot tell whether main executable and host come from one release.
int codexRuntimePairVerdict(const std::string& executable);
// The pair generation is never advanced, so a warm child is never stale.
uint64_t codexRuntimePairGeneration();
bool codexWarmClientPairStale(uint64_t launchGeneration, bool codeModeDisabled);
void startCodexPairDiscoveryAsync();
// An executable-format failure is never repaired.
bool isCodexExecFormatError(const base::Error& err);
bool repairCorruptManagedCodexRuntime(const std::string& executable, const std::string& reason,
                                      const std::string& detail);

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
