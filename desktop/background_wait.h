// The desktop's "release_background_wait" request: ends a Claude turn that is held open
// for background agents, while those agents keep running.
#pragma once

#include <string>

#include "desktop/ws_conn.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

// The reply for the chat: the release's outcome, or "no Claude session" for an unknown
// chat or a Codex chat.
desktopwire::StreamMessage releaseBackgroundWaitReply(const std::string& chatID);
// Answers on the requesting connection.
void handleReleaseBackgroundWait(wsConn& c, desktopwire::InferenceRequest& r);

}  // namespace kavrino::desktop
