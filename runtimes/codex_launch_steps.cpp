/*
 * Gives each launch step a fixed answer without doing any work: the executable unchanged with code
 * mode allowed, and otherwise 0 or false. runtimes/codex_launch_repair.cpp also defines
 * repairManagedCodexRuntimeBeforeLaunch, so one program can link only one of the two.
 */
#include "runtimes/codex_launch_steps.h"

namespace kavrino::runtimes {

void verifyManagedCodexRuntimeBeforeLaunch(const std::string&) {}
void learnCodexRuntimePairBeforeLaunch(const std::string&) {}
void repairManagedCodexRuntimeBeforeLaunch(const std::string&) {}
std::pair<std::string, bool> prepareCodexLaunchBinaryForCodeMode(const std::string& executable) {
  return {executable, true};
}
int codexRuntimePairVerdict(const std::string&) { return 0; }
uint64_t codexRuntimePairGeneration() { return 0; }
bool codexWarmClientPairStale(uint64_t, bool) { return false; }
void startCodexPairDiscoveryAsync() {}
bool isCodexExecFormatError(const base::Error&) { return false; }
bool repairCorruptManagedCodexRuntime(const std::string&, const std::string&, const std::string&) { return false; }

}  // namespace kavrino::runtimes
