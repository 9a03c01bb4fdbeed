// The Codex prompt driver: one desktop prompt of a Codex chat. It waits for an in-flight
// prewarm, writes the turn carriers, picks the MCP configuration, and runs one turn per
// attempt: route retries on a busy credits route, one transparent retry of a stream that
// dropped before any output, continuations on the same thread after a mid-turn drop, a
// fresh thread with the conversation rebuilt after a definitive resume failure, and the
// next model candidate when a model is refused. A finished turn sent "done" itself; every
// other end is the returned error.
//
// Threading: runs on the prompt's task and blocks until the prompt is over.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/desktopwire/messages.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

// What a Codex prompt turn gets from the request.
struct CodexPromptArgs {
  std::string prompt;
  std::vector<desktopwire::PromptImage> images;
  std::string mcpConfigPath;
  bool credits = false;
  std::string model;
  std::string reasoningLevel;
  std::string serviceTier;
  std::string creditRoutePriority;  // normalised
};

base::Status RunCodexPrompt(session::ClaudeSession& s, const CodexPromptArgs& req,
                            const session::StreamCallback& emit);

// Empty outside credits mode; else "<session>:<message index>", or "codex:<unix ns>"
// without a session id or message index.
std::string codexKavrinoCreditsBillingTurnID(session::ClaudeSession& s, bool credits);
// The running app-server's configuration when it can serve this prompt unchanged, else
// the requested path.
std::string codexPromptMCPConfig(session::ClaudeSession& s, const std::string& requested, const std::string& launchTurnID);

}  // namespace kavrino::codex
