// The server's side of the harness bridge: routes, hooks and the reaction to a file that
// a harness command changed (a script diff when the file mirrors a Studio script).
#pragma once

namespace kavrino::server {

// Sets the harness hooks (desktop sender, write reaction, port) and offers the desktop
// WebSocket's frames to the bridge. Called once at start-up.
void wireHarness();

}  // namespace kavrino::server
