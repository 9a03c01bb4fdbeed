// The one write path to the desktop application. Every frame to any desktop connection
// passes one process-wide lock and is written within 10 seconds; a failed write closes
// that connection so the application reconnects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/net/websocket.h"

namespace kavrino::desktop {

using WebSocketPtr = std::shared_ptr<base::net::WebSocketConn>;

inline constexpr auto kDesktopWriteDeadline = std::chrono::seconds(10);

base::Status writeDesktopWS(const WebSocketPtr& conn, std::string_view bytes);

// Pushes a message that answers no request to the active connection; fails with
// "no active WebSocket connection" when none is attached.
base::Status safeWriteToActiveWS(std::string_view bytes);

WebSocketPtr activeConnection();
void setActiveConnection(WebSocketPtr conn);
// Clears the active connection when it is still conn; returns whether it was.
bool clearActiveConnectionIf(const WebSocketPtr& conn);

// Runs before every pushed message so that pushed events never overtake streamed text;
// the Codex engine sets it.
void setFlushBeforePush(std::function<void()> flush);

// Replaces the write deadline in tests.
void setDesktopWriteDeadlineForTesting(std::chrono::milliseconds d);

}  // namespace kavrino::desktop
