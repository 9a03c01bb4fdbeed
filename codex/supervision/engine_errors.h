// Codex engine failures made fit for users and logs: thread-setup failures named by the
// MCP server that held them up, and engine error texts without paths or quoted values.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::codex::supervision {

// What an MCP server did not finish, from its failure reason: "loading its tools",
// "connecting" or empty.
std::string codexMCPPhaseFromReason(std::string_view reason);

}  // namespace kavrino::codex::supervision
