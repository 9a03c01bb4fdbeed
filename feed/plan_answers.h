// The user's answers to the questions and plan reviews surfaced by plan_mode.h. For a
// Claude session the answer goes straight into the running Claude process, whose turn
// was kept open; for a Codex session a continuation prompt is returned for the caller
// to run as a new turn (or skip, when there is nothing to run).
//
// Runs on the desktop connection's task; meets the stream readers only in the session's
// plan-mode fields under planModeMu, which is never held while writing to the process.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::feed {

using AskUserAnswers = std::map<std::string, std::string>;

struct CodexContinuation {
  std::string prompt;
  bool skip = false;
};

base::Status submitAskUserAnswer(session::ClaudeSession& s, std::string_view toolUseID, const AskUserAnswers& answers);
base::Status submitPlanModeResponse(session::ClaudeSession& s, std::string_view action, std::string_view feedback);
base::Result<CodexContinuation> buildCodexAskUserAnswerPrompt(session::ClaudeSession& s, std::string_view toolUseID,
                                                              const AskUserAnswers& answers);
base::Result<CodexContinuation> buildCodexPlanModeResponsePrompt(session::ClaudeSession& s, std::string_view action,
                                                                 std::string_view feedback);
std::string buildAskUserAnswerContinuationPrompt(const AskUserAnswers& answers);
std::string buildNativePlanReviewContinuationPrompt(std::string_view action, std::string_view feedback);

}  // namespace kavrino::feed
