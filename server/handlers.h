// The core server's own route handlers: health, and the forwarders through which the
// system's other processes push events to the desktop application.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::server {

void handleHealth(base::net::ResponseWriter& w, base::net::Request& r);
// POST only; forces "type" and pushes the body to the desktop connection.
base::net::Handler forwardToWebSocket(std::string messageType);
// The body as a compact JSON object with members sorted by name and "type" set.
base::Result<std::string> forceForwardedMessageType(std::string_view body, std::string_view messageType);
// POST {api_key}: starts the service event bridge with the key.
void handleEdgeEventsSubscribe(base::net::ResponseWriter& w, base::net::Request& r);
// POST {path, api_key, start_line, end_line}: relays an open-script request to the service.
void handleOpenScript(base::net::ResponseWriter& w, base::net::Request& r);
// GET ?path=: serves an image that a playtest, a chat screenshot or a render produced.
void handlePlaytestImage(base::net::ResponseWriter& w, base::net::Request& r);
bool isAllowedPlaytestImagePath(const std::string& path);

}  // namespace kavrino::server
