// Context reconstruction: when the agent CLI cannot continue a chat's own conversation,
// the next prompt goes to a fresh conversation with the chat's earlier turns written
// into the prompt text. The source is the chat's structured history, or the flat list
// of messages the desktop application sent with the request, whichever knows more
// earlier user turns (ties go to the structured history).
//
// Threading: called on the chat's turn task, which alone writes contextMessages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::session {
class ConversationHistory;
}  // namespace kavrino::session

namespace kavrino::claude {

// The text to send in place of the prompt; the prompt itself when there is nothing to add.
std::string buildContextPrompt(session::ClaudeSession& s, std::string_view prompt);
bool usesStructuredReconstruction(session::ClaudeSession& s, std::string_view prompt);

// The flat messages worth sending (at most 40, in input order), and whether any was left out.
std::pair<std::vector<desktopwire::ChatMessage>, bool> selectFlatContextMessages(
    const std::vector<desktopwire::ChatMessage>& messages, std::string_view prompt);
// Position of the current prompt as the last non-blank user message, -1 when it is not.
int trailingCurrentFlatMessageIndex(const std::vector<desktopwire::ChatMessage>& messages, std::string_view prompt);
int flatPriorUserTurnCount(const std::vector<desktopwire::ChatMessage>& messages, std::string_view prompt);
int structuredPriorUserTurnCount(const session::ConversationHistory* history, std::string_view prompt);
// An assistant message recording a tool call ("[Tool: ...").
bool isFlatToolHint(std::string_view role, std::string_view content);

// The text under which a user prompt and its images are recorded in the history.
std::string formatPromptForHistory(std::string_view prompt, const std::vector<desktopwire::PromptImage>& images);

}  // namespace kavrino::claude
