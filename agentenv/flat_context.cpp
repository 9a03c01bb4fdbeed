/*
 * Shortens a chat's message list from the front after a compaction. The number of user turns to
 * keep is worked out first, then the list is cut at the start of the oldest kept turn.
 */
#include "agentenv/flat_context.h"

#include <algorithm>

#include "base/strings.h"

namespace kavrino::agentenv {

using desktopwire::ChatMessage;
using session::ClaudeSession;

std::vector<ChatMessage> BoundFlatContextAfterCompact(ClaudeSession& s, std::vector<ChatMessage> messages) {
  int compacted = s.compactedFlatUserTurns;
  if (compacted <= 0 || messages.empty()) return messages;
  // Blank user messages are no turns: counting them would keep too few real ones.
  int userTurns = countFlatUserTurns(messages);
  // With 30 turns of which 25 were compacted, 30 - 25 + 12 = 17 stay. The floor of 12 matters when
  // the compacted count exceeds the turns present.
  int keep = std::max(12, userTurns - compacted + 12);
  if (keep >= userTurns) return messages;
  return trimFlatContextToRecentUserTurns(std::move(messages), keep);
}

int countFlatUserTurns(const std::vector<ChatMessage>& messages) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const ChatMessage& m) {
    return m.Role == "user" && !base::trimSpace(m.Content).empty();
  }));
}

std::vector<ChatMessage> trimFlatContextToRecentUserTurns(std::vector<ChatMessage> messages, int n) {
  if (n <= 0 || messages.empty()) return {};
  int seen = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    // The count rises only for non-blank user messages, matching countFlatUserTurns.
    if (messages[i].Role == "user" && !base::trimSpace(messages[i].Content).empty() && ++seen == n) {
      messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
      return messages;
    }
  }
  return messages;
}

}  // namespace kavrino::agentenv
