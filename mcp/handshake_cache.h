// The last good initialize and tools/list answers of the service, saved in the user data
// folder so that a server can answer when the service cannot be reached. Files are
// replaced by rename, so several servers may write them at once and readers see whole
// files. Nothing here reports failure: a bad or missing file is simply not used.
#pragma once

#include <string>
#include <string_view>

#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {

inline constexpr std::string_view kHandshakeCacheProtocolVersion = "2024-11-05";

// "kavrino-mcp-<kind>-cache.json" in the user data folder; empty when it is unknown.
std::string mcpHandshakeCachePath(std::string_view kind);
// The saved result when the file is valid for this endpoint; empty otherwise.
std::string readMCPHandshakeCache(std::string_view kind, std::string_view edgeURL);
void writeMCPHandshakeCache(std::string_view kind, std::string_view edgeURL, std::string_view result);

}  // namespace kavrino::mcp
