// The set-up screen's routes that prepare Studio and the agent tools: the Claude sign-in
// check, Studio's MCP-server switch, the product's Studio plugin, and three steps other
// platforms need that answer fixed records here. Each turns one request into one call of
// the Claude probe or of the Studio bridge (studio_setup_hooks.h) and keeps no state.
#pragma once

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::runtimes {

void handleSetupClaudeAuthCheck(base::net::ResponseWriter& w, base::net::Request& r);       // POST
void handleSetupEnableStudioMCP(base::net::ResponseWriter& w, base::net::Request& r);       // POST
void handleSetupStudioMCPStatus(base::net::ResponseWriter& w, base::net::Request& r);       // GET
void handleSetupInstallPlugin(base::net::ResponseWriter& w, base::net::Request& r);         // POST
void handleSetupPluginStatus(base::net::ResponseWriter& w, base::net::Request& r);          // GET
void handleSetupCloseRobloxStudio(base::net::ResponseWriter& w, base::net::Request& r);     // POST
void handleSetupEnsureGitBash(base::net::ResponseWriter& w, base::net::Request& r);         // GET, POST
void handleSetupPrepareClaudeCode(base::net::ResponseWriter& w, base::net::Request& r);     // GET, POST

}  // namespace kavrino::runtimes
