// The turn-state file that the Codex engine replaces before each turn: the billing
// credentials and message index of the running turn. The server writes it; the agent's
// `mcp` process, which outlives single turns, reads it.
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

// TMPDIR (else /tmp) / "kavrino-codex-turn-state-<id>.json", the id trimmed and each
// character other than an ASCII letter, digit, '-' or '_' (a multi-byte one counting
// once) made '_'. Empty when nothing is left of the id.
std::string codexTurnStatePath(std::string_view sessionID);

// Replaces the file (0600, by rename, so a reader sees the old or the new content) with
// {"managed_billing_turn_id","managed_billing_auth","message_index"}, the texts trimmed.
// When the rename fails the content is written in place, but only into a regular file
// this user owns, never through a link. Returns the path, or empty on any failure.
// Writes of this process are serialised.
std::string writeCodexTurnState(std::string_view sessionID, std::string_view turnID, std::string_view auth,
                                int64_t messageIndex);

}  // namespace kavrino::mcp
