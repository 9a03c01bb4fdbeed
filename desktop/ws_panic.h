// Recovery from a failure that escaped a desktop WebSocket handler: the chat's session is
// retired and its processes confirmed gone before the user is told, the failure is logged
// with its number and a stack, and a helper_health event reports it to the service.
// The connection itself lives on and serves the next message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agentenv/helper_health.h"

namespace kavrino::base {
class Process;
}

namespace kavrino::desktop {

// Failures recovered since start; each new one is numbered with the incremented value.
int64_t wsHandlerPanicCount();

// Handles one recovered failure. recovered is the failure's text (nullopt: nothing was
// recovered, nothing happens); handlerKind is the request's kind ("parse" while it was
// decoded). reply (may be empty) gets the user's text; the caller sends it to a chat
// only for a non-empty chat id. stack is the failing task's stack text.
void handleWSHandlerPanic(const std::optional<std::string>& recovered, const std::string& handlerKind,
                          const std::string& chatID, const std::function<void(const std::string&)>& reply,
                          const std::string& stack);

// The calling task's stack, one frame per line (glibc backtrace).
std::string currentStackText();

// Removes the chat's session (killing its processes) and waits, up to 5 s in all on the
// injectable clock, until every process it owned has exited. True when none is left or
// the chat had no session.
bool retireSessionAfterPanic(const std::string& chatID);

// Whether a process the session owned is still alive. Default: its handle says it has not
// exited. Replaceable for tests.
extern std::function<bool(const std::shared_ptr<base::Process>&)> panicOwnedProcessAlive;

// Posts the panic's helper_health event (source "helper_ws_panic"); the text is cut at
// its first line feed. Replaceable.
extern std::function<void(const std::string& handlerKind, const std::string& panicText)> postHelperPanicEvent;

using agentenv::HelperHealthPoster;       // agentenv/helper_health.h
using agentenv::helperHealthEventJSON;    // agentenv/helper_health.h
using agentenv::helperHealthEventPoster;  // agentenv/helper_health.h

}  // namespace kavrino::desktop
