// Codex launches in flight: an app-server that is still starting (its handshake can take a
// minute) is not yet the chat's engine, so the chat's teardown would not reach it. A
// launch reads the chat's codexLifecycleGeneration() before it starts anything, registers
// whatever it starts here, and hands it over to the chat (or ends it) at its end.
//
// Threading: every function may be called from any task without a session lock held.
// Lock order: the session's mu, then this registry's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "session/engine_client.h"

namespace kavrino::session {

class ClaudeSession;

// False when the chat was retired or killed, or torn down since generation was read:
// nothing may be started, restarted or retried for it.
bool codexLaunchAllowed(ClaudeSession& s, uint64_t generation);
// Registers client; false (nothing registered) when the launch is no longer allowed.
bool registerCodexLaunch(ClaudeSession& s, const CodexEngineClientPtr& client, uint64_t generation);
// Removes client; false when a teardown took it first.
bool unregisterCodexLaunch(ClaudeSession& s, const CodexEngineClientPtr& client);
// Removes client and, while it was still registered under generation, runs adopt under
// the session's mu (where the chat takes it as its engine); false when it did not run.
bool adoptCodexLaunch(ClaudeSession& s, const CodexEngineClientPtr& client, uint64_t generation,
                      const std::function<void()>& adopt);
// The teardown's part: every launch registered for the chat, taken out.
std::vector<CodexEngineClientPtr> takeCodexLaunches(ClaudeSession& s);

}  // namespace kavrino::session
