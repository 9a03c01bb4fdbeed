// The video attachments of a prompt or steering message: checked against the chat's
// attachments folder and turned into a note in front of the user's text, so the agent
// knows where the video is and which tool watches it. Nothing here fails a request.
#pragma once

#include <string>
#include <vector>

#include "internal/desktopwire/messages.h"

namespace kavrino::media {

// At most one usable attachment: a video of this chat, or one whose file is gone (kept as
// missing). Others are dropped with a log line.
std::vector<desktopwire::PromptAttachment> sanitizePromptAttachments(
    const std::string& chatID, const std::vector<desktopwire::PromptAttachment>& attachments);
// One line per attachment, joined with "\n".
std::string attachmentPromptText(const std::vector<desktopwire::PromptAttachment>& attachments);
// The note first and a blank line, or after a blank line for a slash command; the note
// alone for a blank prompt.
std::string promptWithAttachments(const std::string& prompt,
                                  const std::vector<desktopwire::PromptAttachment>& attachments);

}  // namespace kavrino::media
