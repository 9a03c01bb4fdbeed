#include "server/setup_wiring.h"

#include "runtimes/studio_setup_hooks.h"
#include "studio/assistant_settings.h"
#include "studio/beta_feature.h"
#include "studio/plugin_install.h"

namespace kavrino::server {

namespace {

runtimes::StudioMCPSettings fromStudio(const studio::studioMCPServerSettingsResult& r) {
  return {r.status, r.settingsDir, r.updatedFiles, r.unchangedFiles, r.enabledFiles, r.disabledFiles, r.failedFiles};
}

}  // namespace

void wireStudioSetupHooks() {
  runtimes::StudioSetupHooks& h = runtimes::studioSetupHooks();
  h.enableStudioMCPServerSettings = [](const std::string& logPrefix) {
    auto r = studio::enableStudioMCPServerSettings();
    studio::logStudioMCPServerSettingsResult(logPrefix, r);
    return fromStudio(r);
  };
  h.inspectStudioMCPServerSettings = [] { return fromStudio(studio::inspectStudioMCPServerSettings()); };
  h.installPluginNow = [](const base::ContextPtr& ctx, const std::string& key, bool installWithoutKey,
                          const std::string& logPrefix) {
    auto r = studio::installPluginNow(ctx, key, installWithoutKey);
    studio::logPluginInstallResult(logPrefix, r);
    return runtimes::PluginInstallRecord{r.Success, r.Status, r.Path, r.Version, r.Hash, r.SourceSiteURL, r.Error};
  };
  h.pluginStatusNow = [](const base::ContextPtr& ctx) {
    auto r = studio::pluginStatusNow(ctx);
    return runtimes::PluginStatusRecord{r.Installed,    r.Status,        r.Path,
                                        r.LocalHash,    r.LocalVersion,  r.LatestHash,
                                        r.LatestVersion, r.UpdateAvailable, r.Error};
  };
  h.ensureStudioAssetUploadBetaQuietly = [](const std::string& trigger) {
    (void)studio::ensureStudioAssetUploadBetaQuietly(trigger);
  };
}

}  // namespace kavrino::server
