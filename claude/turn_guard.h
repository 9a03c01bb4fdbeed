// The rules by which a kill ends a turn of either engine: the turn's owner arms the
// session's kill signal once (ClaudeSession::beginTurn), and from then on every step that
// would start, restart or retry an agent child asks killedDuringTurn first, and every
// wait that may take long (a service fetch before a launch) gives up when the kill fires.
// A kill fires its signal before it ends any child, so a launch either sees the signal or
// registers its child in time to be killed with the rest.
#pragma once

#include <functional>
#include <optional>

#include "base/error.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

// The interrupt error when the session's turn was killed (a stop, a delete, the desktop
// leaving, shutdown), else none.
std::optional<base::Error> killedDuringTurn(session::ClaudeSession& s);

// Runs work on a task of its own and waits for it or for the session's kill, whichever
// comes first; false when the kill came first (work then finishes unobserved, so it must
// own everything it touches).
bool awaitUnlessKilled(session::ClaudeSession& s, std::function<void()> work);

}  // namespace kavrino::claude
