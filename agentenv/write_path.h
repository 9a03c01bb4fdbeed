// The one write path to the desktop application. Frames to one connection pass that
// connection's own write lock, one whole frame at a time and in the order their writers
// reached it, and each is written within 10 seconds; a connection that stops reading
// stalls only its own writers. A failed write closes that connection so the application
// reconnects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/net/websocket.h"

namespace kavrino::agentenv {

using WebSocketPtr = std::shared_ptr<base::net::WebSocketConn>;

inline constexpr auto kDesktopWriteDeadline = std::chrono::seconds(10);

base::Status writeDesktopWS(const WebSocketPtr& conn, std::string_view bytes);

// Pushes a message that answers no request to the active connection; fails with
// "no active WebSocket connection" when none is attached.
base::Status safeWriteToActiveWS(std::string_view bytes);

// The newest desktop connection still open, or null.
WebSocketPtr activeConnection();
// A desktop connection opened: it becomes the active one.
void openDesktopConnection(WebSocketPtr conn);
// A desktop connection ended: the active one falls back to the newest still open.
// Returns true when no desktop connection is left open.
bool closeDesktopConnection(const WebSocketPtr& conn);

// Runs before every pushed message so that pushed events never overtake streamed text;
// the Codex engine sets it.
void setFlushBeforePush(std::function<void()> flush);

// Replaces the write deadline in tests.
void setDesktopWriteDeadlineForTesting(std::chrono::milliseconds d);

}  // namespace kavrino::agentenv
