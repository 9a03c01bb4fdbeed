// The flat context: the desktop's copy of a chat's messages that a turn on a fresh engine
// thread is rebuilt from, bounded by what a compaction already summarised.
#pragma once

#include <vector>

#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::agentenv {

// After a compaction only the user turns added since, plus 12, of the desktop's messages
// stay (the most recent ones); without a compaction the list is unchanged.
std::vector<desktopwire::ChatMessage> BoundFlatContextAfterCompact(session::ClaudeSession& s,
                                                                   std::vector<desktopwire::ChatMessage> messages);

// Messages of role "user" whose trimmed content is not empty.
int countFlatUserTurns(const std::vector<desktopwire::ChatMessage>& messages);
// The tail that holds the last n flat user turns and everything after the first of them;
// empty for n <= 0; unchanged when it holds n or fewer.
std::vector<desktopwire::ChatMessage> trimFlatContextToRecentUserTurns(std::vector<desktopwire::ChatMessage> messages,
                                                                       int n);

}  // namespace kavrino::agentenv
