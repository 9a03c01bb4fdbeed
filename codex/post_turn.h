// The steps after a Codex turn's notification loop ended well: with the engine's
// notifications kept drained, either one continuation replaces the rest of the turn (a
// final summary after tool work that never answered the user), or the turn records its
// answer and sends "done".
#pragma once

#include <string>

#include "codex/turn.h"

namespace kavrino::codex {

// An automatic continuation of a turn: its prompt, with no user text or images, on the
// turn's options with both first-attempt and continuations off.
struct codexContinuationRequest {
  std::string prompt;
  codexTurnOptions options;
  bool credits = false;
};

// The fixed final-summary instruction.
extern const char* const kCodexFinalSummaryPrompt;
codexContinuationRequest buildCodexFinalSummaryContinuationRequest(const codexTurnOptions& current, bool credits);
// The parent's follow-up after a playtest sub-agent's result that it never answered.
codexContinuationRequest buildCodexPlaytestParentContinuationRequest(const codexTurnOptions& current, bool credits,
                                                                     const std::string& result);
base::Status runCodexContinuation(session::ClaudeSession& s, const codexContinuationRequest& req);

}  // namespace kavrino::codex
