// The user's release of a turn held open for background agents: the bookkeeping that
// decides whether a release is safe (is the parent agent itself still working?), the
// release itself, the released agents whose later events must not re-open the turn, the
// parent's continuation results for them that are dropped, and the reports of
// background agents that arrive after their turn closed, which go to the Agents dock of
// the active desktop connection.
//
// Threading: the release runs on the desktop connection's read task, the observers on
// the output reader task. Everything here takes backgroundRelease.mu; the release also
// takes callbackMu and persistentCompletionMu inside it, briefly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "claude/stream_event.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::claude {

struct BackgroundReleaseOutcome {
  bool released = false;
  std::string reason;  // empty when released
};

// Completes the held turn at once; the background agents keep running.
BackgroundReleaseOutcome releaseBackgroundWait(session::ClaudeSession& s);
// The reply to "release_background_wait": "background_wait_release_result" with
// {"reason","released"} as content.
desktopwire::StreamMessage backgroundWaitReleaseAck(const std::string& sessionID, bool released,
                                                    const std::string& reason);
bool isBackgroundReleased(session::ClaudeSession& s, const std::string& toolUseID);
// True when the event must be dropped (a released agent's continuation result).
bool observeBackgroundReleaseEvent(session::ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine);
// An event that arrived while no prompt owns the child: a background agent's progress or
// report goes to its Agents dock entry.
void forwardIdleBackgroundAgentEvent(session::ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine);
// A callback that writes to the active desktop connection; empty for a blank session id.
session::StreamCallback idleAppEmitter(session::ClaudeSession& s);

// Writes an encoded message to the active desktop connection. The desktop side installs
// it at start-up; until then every write fails with "no desktop connection".
using IdleEventWriter = std::function<base::Status(std::string_view)>;
void setIdleEventWriter(IdleEventWriter writer);

// Puts the functions above into the driver's seams.
void installBackgroundReleaseHooks();

}  // namespace kavrino::claude
