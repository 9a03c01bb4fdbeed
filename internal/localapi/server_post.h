// How every process of this system posts a JSON event to the server's own routes on this
// machine: POST http://localhost:<PORT or 8765><route> with the local token header.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::localapi {

// Posts body to route with a 15 s deadline below ctx (nullptr: background). A status of
// 400 or more fails with "<route> returned <message>", the message being the first 4,096
// bytes of the answer trimmed, or the status line when that is empty.
base::Status postToServerContext(const base::ContextPtr& ctx, const std::string& route, const base::Json& body);

}  // namespace kavrino::localapi
