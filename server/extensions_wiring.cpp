/*
 * Connects the user MCP server functions in extensions to the hook tables of agentenv and claude
 * and to the desktop's request table, so those modules reach them through hooks. Most entries
 * point straight at a function; lambdas adapt the rest where types or arguments differ. A last
 * table runs the other way and gives the auto-configuration two server functions. The hooks are
 * plain assignments without a lock, so wireExtensions must run before other threads use the
 * tables.
 */
#include "server/extensions_wiring.h"

#include <limits>

#include "base/log.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "agentenv/mcp_config_file.h"
#include "desktop/ws_conn.h"
#include "extensions/mcp_autoconfig.h"
#include "extensions/mcp_config_registry.h"
#include "extensions/mcp_startup_notices.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"
#include "server/helper_copy.h"
#include "server/service_hosts.h"

namespace kavrino::server {
namespace {

void handleSetMCPServers(desktop::wsConn& c, desktopwire::InferenceRequest& req) {
  // The list names programs the agents run: an observing connection may not set it.
  if (!c.authenticated()) {
    desktop::sendError(c, "set_mcp_servers needs an authenticated connection");
    return;
  }
  if (auto s = extensions::setUserMCPServers(req.MCPServers); !s) {
    // A failed save is only logged; this handler sends the client no error for it.
    KLOG("[MCP USER] Failed to persist MCP servers: {}", s.error().text());
  }
}

}  // namespace

void wireExtensions() {
  claude::setUserMCPSecretRedactor(extensions::redactUserMCPSecrets);

  agentenv::MCPConfigHooks& m = agentenv::mcpConfigHooks();
  // The hook deals in JSON, so the server list is converted here on the way out and, in the next
  // hook, on the way back in.
  m.readUserMCPServers = [] { return extensions::userMCPServersToJson(extensions::readUserMCPServers()); };
  m.userMCPConfigFileEntries = [](const std::vector<base::Json>& servers) {
    return extensions::userMCPConfigFileEntries(extensions::userMCPServersFromJson(servers));
  };
  m.setUserMCPConfigBatchWraps = extensions::setUserMCPConfigBatchWraps;
  m.userMCPConfigCurrent = extensions::userMCPConfigCurrent;
  m.registerMCPConfigHeld = [](session::ClaudeSession& s, const std::string& path) {
    return extensions::registerMCPConfigHeld(s, path);
  };
  m.holdMCPConfig = extensions::holdMCPConfig;
  m.removeMCPConfigFile = extensions::removeMCPConfigFile;

  claude::DriverHooks& d = claude::driverHooks();
  d.sameUserMCPServers = extensions::sameUserMCPServers;
  d.retireMCPConfig = extensions::retireMCPConfig;
  d.adoptPersistentMCPConfig = extensions::adoptPersistentMCPConfig;
  d.dropPersistentMCPConfig = extensions::dropPersistentMCPConfig;
  d.pruneMCPConfigs = [](session::ClaudeSession& s) {
    // The driver's hook passes only the session; the largest uint64_t and an empty third argument
    // are fixed here.
    extensions::pruneMCPConfigs(s, std::numeric_limits<uint64_t>::max(), {});
  };
  // The hook's third argument is not used. The environment is taken by value and moved through, so
  // the list is not copied again here.
  d.claudeUserMCPSecretEnv = [](std::vector<std::string> env, const std::string& path, const std::string&) {
    return extensions::claudeUserMCPSecretEnv(std::move(env), path);
  };
  d.recordClaudeMCPStartupStatus = [](session::ClaudeSession& s, const claude::ClaudeStreamEvent& ev,
                                      const std::string& launchKey) {
    // The argument order differs: the hook receives the event before the launch key, the function
    // takes the key first.
    extensions::recordClaudeMCPStartupStatus(s, launchKey, ev);
  };
  d.emitPendingClaudeMCPStartupFailures = extensions::emitPendingClaudeMCPStartupFailures;

  desktop::setRequestHandler("set_mcp_servers", handleSetMCPServers);

  extensions::MCPAutoConfigHooks& a = extensions::mcpAutoConfigHooks();
  a.ensureKavrinoMCPHelperCopy = ensureKavrinoMCPHelperCopy;
  a.primaryWebBaseURL = primaryWebBaseURL;
}

}  // namespace kavrino::server
