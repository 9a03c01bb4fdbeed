// The turn-state file that the Codex engine replaces before each turn: the billing
// credentials and message index of the running turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrino::mcp {

struct CodexTurnState {
  std::string turnID;  // trimmed
  std::string auth;    // trimmed
  int64_t messageIndex = 0;
  bool ok = false;
};

// ok is false for a blank path, a missing or empty file, or a document not of the form
// {"managed_billing_turn_id", "managed_billing_auth", "message_index"}.
CodexTurnState readCodexTurnState(std::string_view path);

}  // namespace kavrino::mcp
