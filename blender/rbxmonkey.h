// The Roblox animation add-on "RBXMonkey" (module folder "roblox_animations"): one pinned
// release kept in Kavrino's own add-ons folder, which the Blender launch hands to Blender.
// It is installed on first need: the archive is downloaded, its exact size and SHA-256
// checked, unpacked into a staging folder that no entry can leave, and swapped into place
// with a version marker.
//
// Settings: KAVRINO_RBXMONKEY_URL (the release download);
// KAVRINO_RBXMONKEY_SIZE_FOR_TESTING and KAVRINO_RBXMONKEY_SHA256_FOR_TESTING stand in for
// the pinned size and digest. While the pinned digest is not filled in, nothing installs.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::blender {

inline constexpr const char* kRBXMonkeyVersion = "3.0.1";

// {add-ons folder}/roblox_animations/.kavrino-version
std::string rbxMonkeyVersionMarker();
// Whether the marker, trimmed, says the pinned version.
bool rbxMonkeyInstalled();
// Installs the pinned add-on unless it is installed; one installation at a time per process.
base::Status ensureRBXMonkeyAddon();
// Downloads the release into path (created 0600) and checks its size and digest.
base::Status downloadRBXMonkey(const std::string& path);

}  // namespace kavrino::blender
