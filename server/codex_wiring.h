// Installs the Codex engine into the layers below it: the session tear-down and the
// user's stop, steering, the turn carriers of the MCP configuration and "prewarm".
#pragma once

namespace kavrino::server {

void wireCodexEngine();

}  // namespace kavrino::server
