// Connects script source control to the desktop sessions, the Claude driver's file-sync
// diffs and the service host failover.
#pragma once

namespace kavrino::server {

void wireSourceControl();

}  // namespace kavrino::server
