// The desktop's Claude Code routes: POST "/upgrade-claude" (bring the managed Claude Code
// to the newest release, streamed) and POST "/setup/reinstall-claude" (install or repair
// it, as one JSON object or streamed). Only one of them runs at a time in a process; the
// install file lock excludes other processes.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::runtimes {

// The trimmed `version` of version.json beside the managed executable; empty when the
// executable or a readable record is missing.
std::string installedManagedClaudeVersion(const std::string& path);
// The release base's "/latest", validated as a version.
base::Result<std::string> fetchLatestClaudeVersion(const base::ContextPtr& ctx);

void handleUpgradeClaude(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupReinstallClaude(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::runtimes
