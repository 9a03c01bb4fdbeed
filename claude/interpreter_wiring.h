// Connects the stream event interpreters to the Claude driver in this module: fills the
// interpreter hooks that the driver's own topics provide (turn gates, prompt completion
// and background holds, sub-agent registry, Agents dock observations and tool hints,
// error texts, the rewind point, plan mode and context usage as the driver hooks carry
// them), and makes the persistent output reader hand its events to
// processStreamEventOwned. The write tracker's two hooks and the hooks of the activity
// feed that the driver does not carry (interactive plan and question tools, the native
// plan review, ask-user state) keep their defaults until their owners set them; the
// one-shot run's latency marks go to the driver's latencyMark hook. Called once at start-up, before any child starts.
#pragma once

#include "base/json.h"
#include "claude/stream_event.h"

namespace kavrino::claude {

void installClaudeInterpreterHooks();

// The event as a JSON object with the CLI's keys (empty members left out), for the
// driver's operations that read events as JSON.
base::Json streamEventToJson(const ClaudeStreamEvent& ev);

}  // namespace kavrino::claude
