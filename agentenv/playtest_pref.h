// The server's side of the auto-playtest preference: whether a prompt asks for a
// playtest, and the writes of the per-chat preference file (see mcp/auto_playtest.h),
// which belong to the chat's session and go with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::agentenv {

// True when the prompt asks for a playtest, or when it is a short affirmation (at most 60
// bytes once trimmed) of a last assistant message that proposed one.
bool promptRequestsPlaytest(std::string_view prompt, const std::vector<desktopwire::ChatMessage>& messages);

// Writes the chat's preference file (nothing for a blank chat identifier).
base::Status writeSessionAutoPlaytestFile(std::string_view chatID, bool autoPlaytest, bool userRequested);
// Marks a playtest request found in a steer; a chat without a file gets none.
base::Status MarkSessionPlaytestRequested(std::string_view chatID);

}  // namespace kavrino::agentenv
