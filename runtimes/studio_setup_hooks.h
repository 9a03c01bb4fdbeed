// Seams from the setup routes to the Studio bridge (studio/, above runtimes/). The server
// sets them at start-up (server/wiring.cpp); tests swap them. With nothing installed each
// gives the answer of a system where Studio does not run, as the defaults below state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace kavrino::runtimes {

// Studio's MCP-server switch in its assistant settings files.
struct StudioMCPSettings {
  std::string status{};
  std::string settingsDir{};
  std::vector<std::string> updatedFiles{}, unchangedFiles{}, enabledFiles{}, disabledFiles{}, failedFiles{};
};

struct PluginInstallRecord {
  bool success = false;
  std::string status{}, path{}, version{}, hash{}, sourceSiteURL{}, error{};
};

struct PluginStatusRecord {
  bool installed = false;
  std::string status{}, path{}, localHash{}, localVersion{}, latestHash{}, latestVersion{};
  bool updateAvailable = false;
  std::string error{};
};

struct StudioSetupHooks {
  // Turns the switch on in every settings file and logs the outcome with the prefix.
  // Default: status "unsupported", no folder, no files.
  std::function<StudioMCPSettings(const std::string& logPrefix)> enableStudioMCPServerSettings;
  // Reads the switch, changing nothing. Default: status "unsupported", no files.
  std::function<StudioMCPSettings()> inspectStudioMCPServerSettings;
  // Installs or updates the product's plugin and logs the outcome with the prefix.
  // Default: success false, status "unsupported".
  std::function<PluginInstallRecord(const base::ContextPtr& ctx, const std::string& key, bool installWithoutKey,
                                    const std::string& logPrefix)>
      installPluginNow;
  // The installed plugin against the latest. Default: installed false, "path_not_found".
  std::function<PluginStatusRecord(const base::ContextPtr& ctx)> pluginStatusNow;
  // Reads and logs Studio's asset-upload beta feature. Default: nothing.
  std::function<void(const std::string& trigger)> ensureStudioAssetUploadBetaQuietly;
};

// Every member is set (to its default when nobody set it).
StudioSetupHooks& studioSetupHooks();
void resetStudioSetupHooksForTesting();

}  // namespace kavrino::runtimes
