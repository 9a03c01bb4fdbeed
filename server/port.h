// The server's port, the probe for a healthy server already on it, and this process's
// identity record.
#pragma once

#include <string>

#include "internal/procidentity/procidentity.h"

namespace kavrino::server {

// Trimmed PORT, "8765" when empty.
std::string mainServerPort();
// GET http://127.0.0.1:<port>/health within 350 ms: 200, "status" "healthy", "ready" true.
bool isExistingKavrinoServerHealthy(const std::string& port);
// True when KAVRINO_HELPER_BACKGROUND_SERVER, trimmed, is "1".
bool isHelperBackgroundServer();
procidentity::Identity currentServerIdentity();

}  // namespace kavrino::server
