// The terminal message that ends a turn after its engine returned, and the user-facing
// texts of failed Claude turns.
#pragma once

#include <optional>
#include <string>

#include "agentenv/claude_error_texts.h"
#include "base/error.h"
#include "claude/errors.h"
#include "claude/run_prompt.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::desktop {

using claude::errClaudePromptInterrupted;  // claude/run_prompt.h

void attachProviderSessionState(desktopwire::StreamMessage* m, const session::ClaudeSessionPtr& s,
                                const std::string& provider);
// None when the engine already sent "done", or after an immediate Codex stop.
std::optional<desktopwire::StreamMessage> buildTerminalStreamMessage(const session::ClaudeSessionPtr& s,
                                                                     const std::string& provider,
                                                                     const std::string& sessionID,
                                                                     const std::optional<base::Error>& turnError);

using agentenv::describeClaudeNativeCrash;         // agentenv/claude_error_texts.h
using agentenv::formatClaudeUserError;             // agentenv/claude_error_texts.h
using agentenv::sanitizeClaudeProcessDeathDetail;  // agentenv/claude_error_texts.h
using claude::isClaudeAuthFailureDetail;           // claude/errors.h

// A Codex turn's error reads as codex::formatCodexUserError words it. The logger of the
// Claude credentials state on an auth failure; default: none.
void setClaudeCredentialsStateLogger(std::function<void(const std::string& tag)> fn);

}  // namespace kavrino::desktop
