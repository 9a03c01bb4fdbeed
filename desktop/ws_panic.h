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

// Posts one helper_health event with the saved key, on a task of its own; sends nothing
// without a saved key and reports nothing. Replaceable; also used by the Codex runtime
// clean-up.
using HelperHealthPoster = std::function<void(const std::string& source, const std::string& reason,
                                              const std::string& detail, int64_t durationMs, int64_t thresholdMs)>;
extern HelperHealthPoster helperHealthEventPoster;

// The helper_health event object as JSON text (route_priority trimmed and cut to 150
// bytes on a character boundary).
std::string helperHealthEventJSON(const std::string& source, const std::string& reason, const std::string& detail,
                                  int64_t durationMs, int64_t thresholdMs);

}  // namespace kavrino::desktop
