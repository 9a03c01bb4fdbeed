#include "runtimes/codex_launch_steps.h"

namespace kavrino::runtimes {

CodexLaunchHome codexLaunchHome(const std::string&, bool) { return {}; }
void unpinCodexConfigRecoveryHome(const std::string&) {}
std::function<void()> lockCodexRecoveryHomeStart(const std::string&) {
  return [] {};
}

}  // namespace kavrino::runtimes
