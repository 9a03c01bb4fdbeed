#include "server/wiring.h"

#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/interpreter_wiring.h"
#include "claude/persistent_process.h"
#include "claude/session.h"
#include "claude/watchdog.h"
#include "desktop/session_ops.h"
#include "desktop/write_path.h"
#include "desktop/ws_conn.h"
#include "mcp/proxy.h"
#include "server/hooks.h"
#include "server/service_hosts.h"
#include "server/ui_watch.h"

namespace kavrino::server {

void wireSubsystems() {
  Hooks& h = hooks();
  h.safeWriteToActiveWS = [](std::string_view m) { return desktop::safeWriteToActiveWS(m); };
  h.activeSessionCount = [] { return desktop::activeSessionCount(); };
  h.killAllSessionsWithReason = [](const std::string& reason) { desktop::killAllSessionsWithReason(reason); };
  claude::setProcessTeardown(claude::teardownSessionProcesses);
  claude::setClaudeCLIVersionProbe(claude::claudeCLIVersionProbe);
  claude::PersistentProcessOps ops = claude::persistentProcessOps();
  ops.KillPersistentProcess = [](claude::ClaudeSession& s) { claude::KillPersistentProcess(s); };
  ops.ensurePersistentProcess = [](claude::ClaudeSession& s, const std::string& mcp, const std::string& model,
                                   const std::string& effort) { return claude::ensurePersistentProcess(s, mcp, model, effort); };
  claude::setPersistentProcessOps(ops);
  claude::driverHooks().isFileSyncMode = [](const std::string& dir) { return mcp::isFileSyncMode(dir); };
  claude::driverHooks().claudeAPIProxyDefaultURL = [] { return resolveClaudeAPIProxyBaseURL(); };
  desktop::setAttachListener([](bool attached) {
    if (attached) uiWatch().noteConnected();
  });
  claude::installClaudeInterpreterHooks();
}

}  // namespace kavrino::server
