#include "server/wiring.h"

#include "desktop/session_ops.h"
#include "desktop/write_path.h"
#include "desktop/ws_conn.h"
#include "server/harness_wiring.h"
#include "server/hooks.h"
#include "server/ui_watch.h"

namespace kavrino::server {

void wireSubsystems() {
  Hooks& h = hooks();
  h.safeWriteToActiveWS = [](std::string_view m) { return desktop::safeWriteToActiveWS(m); };
  h.activeSessionCount = [] { return desktop::activeSessionCount(); };
  h.killAllSessionsWithReason = [](const std::string& reason) { desktop::killAllSessionsWithReason(reason); };
  desktop::setAttachListener([](bool attached) {
    if (attached) uiWatch().noteConnected();
  });
  wireHarness();
}

}  // namespace kavrino::server
