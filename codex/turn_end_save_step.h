// The turn-end save step of a Codex turn: commits the turn's script edits within the
// post-turn deadline (or hands them to the background), tells the user what was and was
// not saved, and may instead hand a Studio conflict back to the model once.
#pragma once

#include <optional>
#include <string>

#include "codex/supervision/post_turn_save.h"
#include "session/session.h"

namespace kavrino::codex {

// The follow-up prompt when the model should resolve a conflict; then no "unsaved"
// notice was sent and the caller runs the prompt as a continuation.
std::optional<std::string> runCodexTurnEndSaveStep(session::ClaudeSession& s, supervision::PostTurnDeadline deadline,
                                                   const session::StreamCallback& emit, bool allowFollowUp);

// The prompt of a continuation that corrects the turn's false claim that the commit tool
// or the Studio tools are unavailable, when Studio is connected: the commit-tool reminder
// for a single pending edit (once per chat and script), else for Luna models the
// tools-available correction (once per user turn).
std::optional<std::string> codexFalseUnavailabilityContinuation(session::ClaudeSession& s, const std::string& lastText,
                                                                const std::string& model,
                                                                supervision::PostTurnDeadline deadline);

}  // namespace kavrino::codex
