// Steering a running Claude turn: further user input written into the running
// conversation as one more user message.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::claude {

// Fails without a running persistent turn; never starts a turn.
base::Status SteerClaudePrompt(session::ClaudeSession& s, const std::string& text,
                               const std::vector<desktopwire::PromptImage>& images);

}  // namespace kavrino::claude
