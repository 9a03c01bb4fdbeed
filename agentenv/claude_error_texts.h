// The user-facing texts of a Claude child that died: a native crash on launch, a signed-out
// CLI, or the last lines it wrote.
#pragma once

#include <string>

namespace kavrino::agentenv {

std::string formatClaudeUserError(const std::string& text);
std::string sanitizeClaudeProcessDeathDetail(const std::string& text);
std::string describeClaudeNativeCrash(const std::string& text);

}  // namespace kavrino::agentenv
