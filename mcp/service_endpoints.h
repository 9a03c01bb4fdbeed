// The product service's endpoints outside the MCP and analytics ones: the desktop runtime
// configuration on the site API base of the user's key, which the Codex engine and the
// Blender sandbox switch read.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::mcp {

// GET "/desktop-runtime-config" on the site API base within 4 s, at most 16384 bytes;
// the JSON object.
base::Result<base::Json> fetchDesktopRuntimeConfig(const std::string& siteAPIBase,
                                                   const base::ContextPtr& ctx = nullptr);

}  // namespace kavrino::mcp
