// The turn carriers: the turn-state file that the agent's `mcp` process reads, and the
// route by which the engine's model requests carry the credits turn id.
#pragma once

#include <cstdint>
#include <string>

#include "agentenv/mcp_config_file.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

// Writes the session's turn-state file (in every mode) and picks the route: outside
// credits mode (empty, path, empty), and the session's turn proxy is closed. In credits
// mode the session's turn proxy carries the turn id: (proxy base, path, empty); without
// it the degraded route puts the turn id into the launch configuration:
// (empty, path, turn id), so the engine restarts whenever the turn id changes.
agentenv::CodexTurnCarriers prepareCodexTurnCarriers(session::ClaudeSession& session, bool credits,
                                                    const std::string& turnID, int64_t messageIndex);

}  // namespace kavrino::codex
