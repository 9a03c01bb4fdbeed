// Stream-json input of the persistent Claude child: user messages (text and images) and
// tool results, one JSON object with sorted keys per line, each written whole under the
// session's stdinMu so that a prompt, a steering message and a tool result never
// interleave. Nothing is retried here; a line is never written twice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

// The prompt as a plain string without images, else text, image and note blocks.
base::Json buildPromptMessageContent(const std::string& text, const std::vector<desktopwire::PromptImage>& images);
base::Json buildPromptInputMessage(const std::string& text, const std::vector<desktopwire::PromptImage>& images,
                                   const std::string& claudeSessionID);
base::Json buildToolResultInputMessage(const std::string& toolUseID, const std::string& content, bool isError,
                                       const std::string& claudeSessionID);

// One write attempt: the count it reports and its error.
using ChildWriter = std::function<std::pair<long, std::optional<base::Error>>(std::string_view)>;
// Writes until every byte is taken; returns the bytes written and the error that ended it.
std::pair<size_t, std::optional<base::Error>> writeAllToClaudeStdinCount(const ChildWriter& w, std::string_view data);
// The writer of a pipe descriptor.
ChildWriter fdChildWriter(int fd);

base::Status sendPersistentPrompt(session::ClaudeSession& s, const std::string& text,
                                  const std::vector<desktopwire::PromptImage>& images);
base::Status sendPersistentToolResult(session::ClaudeSession& s, const std::string& toolUseID, const std::string& content,
                                      bool isError);

// Tests replace how a descriptor is written to (to force short writes); nullptr restores it.
void setChildWriterFactoryForTesting(std::function<ChildWriter(int fd)> factory);

}  // namespace kavrino::claude
