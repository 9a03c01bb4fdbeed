// The Codex thread prewarm: on the desktop's "prewarm" for a Codex chat, the server
// creates the chat's session, starts its app-server and a thread in the background, and
// parks the thread for the first prompt. It never answers the desktop; its outcome shows
// only in the log.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

// Returns at once; the work runs on a task of its own.
void handleCodexPrewarmRequest(const desktopwire::InferenceRequest& req);

// Launches (or reuses) the app-server and parks a new thread in the session's slot.
base::Status PrewarmCodexThread(session::ClaudeSession& session, const std::string& mcpConfigPath,
                                const std::string& model, const std::string& serviceTier, bool credits,
                                const std::string& routePriority, const std::string& billingTurnID);

}  // namespace kavrino::codex
