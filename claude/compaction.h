// Compaction of a Claude chat: the CLI's own "/compact" on the chat's conversation in a
// one-shot child, and a local trim of the history with a fresh conversation when that
// cannot be done.
//
// Threading: runs on the chat's prompt task, so no prompt runs at the same time. The
// child is registered as the session's one-shot command (cmd, running) so that a stop
// finds it; the stop reaches the reading loop through the killed signal.
#pragma once

#include <string>

#include "base/error.h"
#include "session/session.h"

namespace kavrino::claude {

// The user turns kept by the local fallback.
inline constexpr int kCompactKeepUserTurns = 12;

// No error: the chat was compacted (natively or locally) and "done" was sent. An error
// only when the native command failed and the local fallback had nothing to trim.
base::Status runCompactWithModel(session::ClaudeSession& s, const std::string& model, const session::StreamCallback& callback);

// Runs "/compact" once on the chat's conversation; whether a compact boundary was seen.
base::Result<bool> runCompactCommand(session::ClaudeSession& s, const std::string& model, const session::StreamCallback& callback);
// Trims the history to its recent user turns and sends "done".
void finishCompactAsFreshStart(session::ClaudeSession& s, const session::StreamCallback& callback);
// Trims the history; when that removed entries, the next prompt starts a new
// conversation rebuilt from it. Whether anything changed.
bool applyCompactFallback(session::ClaudeSession& s);

}  // namespace kavrino::claude
