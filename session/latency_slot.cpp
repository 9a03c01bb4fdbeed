/*
 * Guards one shared trace slot: clearing compares pointer identity, and the getter hands out its
 * own shared_ptr, so a reader's trace stays alive even after the slot is replaced or emptied.
 */
#include "session/session.h"
#include "internal/desktopwire/latency_trace.h"

namespace kavrino::session {

void ClaudeSession::setActiveLatencyTrace(std::shared_ptr<desktopwire::requestLatencyTrace> trace) {
  std::lock_guard lock(latencyTraceMu);
  activeLatencyTrace = std::move(trace);
}

void ClaudeSession::clearActiveLatencyTrace(const std::shared_ptr<desktopwire::requestLatencyTrace>& trace) {
  std::lock_guard lock(latencyTraceMu);
  if (activeLatencyTrace == trace) activeLatencyTrace.reset();
}

std::shared_ptr<desktopwire::requestLatencyTrace> ClaudeSession::getActiveLatencyTrace() {
  std::lock_guard lock(latencyTraceMu);
  return activeLatencyTrace;
}

}  // namespace kavrino::session
