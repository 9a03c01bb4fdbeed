// The server's side of the user MCP servers: the configuration, registry, secret and
// notice hooks of the desktop protocol and the Claude driver, the "set_mcp_servers"
// request, and the MCP auto-configuration of other agent hosts. Called once at start-up.
#pragma once

namespace kavrino::server {

void wireExtensions();

}  // namespace kavrino::server
