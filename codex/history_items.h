// The chat's earlier conversation as conversation items for a fresh Codex thread. When a
// chat that already has turns must start a new thread (a restart, a rewind, a compaction,
// a failed resume), the turn first tries to place the rebuilt conversation into the
// thread with "thread/inject_items"; only when that fails does it travel inline in the
// prompt text. Earlier prompts' images come back from the prompt image store.
//
// Threading: runs on the turn's task before turn/start; the prompt's task is the only
// writer of the session's history and flat context meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codex/restore_images.h"

namespace kavrino::session {
class ClaudeSession;
struct HistoryEntry;
}  // namespace kavrino::session

namespace kavrino::codex {

// Appends the trimmed text; a message of the same role as the last one is extended after a
// blank line (a user message also gains a turn). Blank text adds nothing.
void appendCodexHistoryMessage(std::vector<codexHistoryMessage>& list, const std::string& role,
                               const std::string& text);
// The structured history as messages; a last user entry that is exactly the current
// prompt is left out (it is being sent now).
std::vector<codexHistoryMessage> codexStructuredHistoryMessages(const std::vector<session::HistoryEntry>& history,
                                                                const std::string& prompt);
// The messages to rebuild and whether the flat selection left some out.
std::pair<std::vector<codexHistoryMessage>, bool> codexHistoryMessages(session::ClaudeSession& s,
                                                                       const std::string& prompt);
// A user message whose turns carry images: text and input_image parts in turn order.
base::Json codexHistoryUserItemWithImages(const std::string& role, const std::string& text,
                                          const std::vector<codexHistoryTurn>& turns);
// The preamble and one item per message; an empty list when there is nothing to rebuild.
base::Json buildCodexHistoryItems(session::ClaudeSession& s, const std::string& prompt,
                                  const std::vector<desktopwire::PromptImage>& images);

// Sends one app-server request with a time-out.
using codexRequestSender =
    std::function<base::Result<base::Json>(const std::string& method, const base::Json& params,
                                           std::chrono::milliseconds timeout)>;
// True when the items were placed into the thread; false (the inline transcript stays)
// when there is nothing to send, no thread or the request failed.
bool injectCodexReconstructedHistory(session::ClaudeSession& s, const codexRequestSender& send,
                                     const std::string& threadID, const std::string& prompt,
                                     const std::vector<desktopwire::PromptImage>& images);

}  // namespace kavrino::codex
