// The product service's endpoints that the Studio bridge and the Codex engine read: the
// plugin's version and source on the plugin site, and the desktop runtime configuration
// on the site API base of the user's key. (The analytics poster is the supervision's.)
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::codex {

struct PluginVersionInfo {
  std::string version;
  std::string hash;  // 16 hex digits of the plugin text's SHA-256
};

// GET "/plugin/version" on each origin in turn: 502 to 504 and transport errors move on
// to the next origin; any other answer decides. The error of the last origin when none
// answered; every origin's failure is listed.
base::Result<PluginVersionInfo> fetchPluginVersion(const std::vector<std::string>& origins,
                                                   const base::ContextPtr& ctx = nullptr);
// GET "/plugin/StudioPlugin.lua" with the same origin rule; the text of a 200 answer.
base::Result<std::string> fetchPluginSource(const std::vector<std::string>& origins,
                                            const base::ContextPtr& ctx = nullptr);

// GET "/desktop-runtime-config" on the site API base within 4 s, at most 16384 bytes;
// the JSON object.
base::Result<base::Json> fetchDesktopRuntimeConfig(const std::string& siteAPIBase,
                                                   const base::ContextPtr& ctx = nullptr);

}  // namespace kavrino::codex
