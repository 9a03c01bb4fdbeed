// One user prompt of a Claude chat from start to end: the persistent child when it can
// take the prompt, a native rewind or the one-shot run otherwise, a rebuilt prompt when
// the CLI's own conversation cannot be resumed, one transport restart when the prompt
// cannot be written, and the wait for the turn's end with a stop drain and a dead-air
// watch.
//
// Threading: runs on the prompt's own task; one prompt per session at a time (the
// desktop side refuses a second prompt of a busy chat).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "claude/session.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::claude {

// The prompt could not be handed to the persistent child (always wrapped with the cause).
const base::Error& errPersistentPromptSend();
// The user stopped the turn.
const base::Error& errClaudePromptInterrupted();

// No error: the turn ended normally and "done" was sent. An error wrapping
// errClaudePromptInterrupted: the user stopped it. Any other error: the turn failed.
base::Status RunPrompt(ClaudeSession& s, const std::string& prompt, const std::vector<desktopwire::PromptImage>& images,
                       const std::string& mcpConfigPath, const StreamCallback& callback, const std::string& model,
                       const std::string& reasoningLevel);

// The last turn failed because the conversation could not be resumed and the CLI did no
// work; read once (the terminal message consumes it).
bool consumeResumeFailedWithoutWork(ClaudeSession& s);

}  // namespace kavrino::claude
