// The texts a Codex turn sends besides the user's words: the developer instructions of
// a thread, the turn's input (the plain prompt on an existing thread, the prompt with the
// rebuilt conversation on a fresh one), and the removal of the plan-mode and question
// directives from the agent's answers.
//
// Threading: runs on the turn's task (or the prewarm's); the session lock is taken only
// to read the client's code-mode flag.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}
namespace kavrino::extensions {
class userSkillSet;
}

namespace kavrino::codex {

std::string buildCodexDeveloperInstructions(session::ClaudeSession& s, bool credits,
                                            const std::vector<std::string>& modelHints);
std::string buildCodexDeveloperInstructionsWithSkills(session::ClaudeSession& s, bool credits,
                                                      const std::shared_ptr<extensions::userSkillSet>& skills,
                                                      const std::vector<std::string>& modelHints);
std::string buildCodexPlaytestInstructions(session::ClaudeSession& s, bool credits);
std::string buildCodexInThreadPlaytestInstructionsFor(std::string_view runbookPath, bool codeMode);
bool codexKavrinoCreditsModelIsVestrel(std::string_view model);

std::string buildCodexPromptInput(session::ClaudeSession& s, std::string_view threadID, std::string_view prompt);
std::string buildCodexInitialTurnPrompt(session::ClaudeSession& s, std::string_view prompt);
std::string buildCodexRecoverableResumeFallbackPrompt(session::ClaudeSession& s, std::string_view prompt);

// (text without the consumed directives, whether any was consumed).
std::pair<std::string, bool> processCodexPlanModeText(session::ClaudeSession& s, std::string_view text,
                                                      const session::StreamCallback& emit);
std::pair<std::string, bool> stripCodexPlanModeDirectives(std::string_view text);
std::string codexPlanModeToolUseID(std::string_view tool, std::string_view payload);

}  // namespace kavrino::codex
