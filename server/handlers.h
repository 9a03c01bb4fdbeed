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
// MD5 of the running executable as 32 hexadecimal digits; empty until a background task
// has computed it (the first call starts it) or when the file cannot be read.
std::string helperExecutableHash();

}  // namespace kavrino::server
