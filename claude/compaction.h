// Compaction of a Claude chat: the CLI's own "/compact" on the chat's conversation in a
// one-shot child, and a local trim of the history with a fresh conversation when that
// cannot be done.
#pragma once

#include <string>

#include "base/error.h"
#include "claude/session.h"

namespace kavrino::claude {

// No error: the chat was compacted (natively or locally) and "done" was sent.
base::Status runCompactWithModel(ClaudeSession& s, const std::string& model, const StreamCallback& callback);

}  // namespace kavrino::claude
