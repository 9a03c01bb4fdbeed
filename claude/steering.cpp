#include "claude/steering.h"

namespace kavrino::claude {

base::Status SteerClaudePrompt(ClaudeSession&, const std::string&, const std::vector<desktopwire::PromptImage>&) {
  return std::unexpected(base::Error("Steering is not available yet in this build"));
}

}  // namespace kavrino::claude
