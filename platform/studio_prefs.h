// Where Roblox keeps its per-user data on this system and how Studio's beta features are
// read from its preferences. Reads only; nothing here changes Studio's settings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::platform {

// Roblox's local data folder: "Roblox" in the user's configuration folder; empty when that
// folder is unknown.
std::string robloxLocalDataFolder();

// Whether Studio's beta feature `name` is on in Studio's preferences
// (<Roblox data folder>/com.roblox.RobloxStudio.json, key path
// BetaFeatureInformation.betaFeaturesMap.allBetaFeatures.<name>.enabled: the JSON literal
// true, or "1", "yes" or "true" in any case). A missing file or key is off; an unreadable
// or invalid file fails with "read Studio preferences: <cause>".
base::Result<bool> readStudioBetaFeature(std::string_view name);

}  // namespace kavrino::platform
