// Connects the stream event interpreter to the persistent Claude driver: the output
// reader hands its events to processStreamEventOwned. Also where the interpreter hooks'
// own operations get their defaults (claude/interpreter_hooks.h), and the event as JSON
// for the driver's operations that read events that way. Called once at start-up, before
// any child starts.
#pragma once

#include <string_view>

#include "base/json.h"
#include "claude/stream_event.h"

namespace kavrino::claude {

void installClaudeInterpreterHooks();

// The event as a JSON object with the CLI's keys (empty members left out), for the
// driver's operations that read events as JSON.
base::Json streamEventToJson(const ClaudeStreamEvent& ev);
// A raw JSON member of an event as JSON: null when absent or not valid JSON.
base::Json streamEventMemberJson(std::string_view raw);

}  // namespace kavrino::claude
