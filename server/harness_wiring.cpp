/*
 * Connects the harness to the server through callbacks, so that harness code reaches the desktop
 * connection, the script diffs and the port without depending on them.
 */
#include "server/harness_wiring.h"

#include "agentenv/write_path.h"
#include "desktop/ws_conn.h"
#include "internal/harness/bridge.h"
#include "server/port.h"
#include "sourcecontrol/harness_diff.h"

namespace kavrino::server {

void wireHarness() {
  harness::setDesktopSendHook([](std::string_view m) { return desktop::writeToAuthenticatedDesktop(m); });
  harness::setHarnessWriteHook(sourcecontrol::emitHarnessScriptWriteDiff);
  harness::setMainServerPortHook(mainServerPort);
}

}  // namespace kavrino::server
