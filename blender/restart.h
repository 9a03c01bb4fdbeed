// Replacing the running adapter without losing the scene: save the open scene (an untitled
// scene with content goes to scene-handoff.blend in the work folder), shut Blender down,
// launch it with the current adapter (or, when that fails, the one it ran before) and
// reopen the scene. Also the memory of adapter updates that failed within the hour.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "blender/client.h"

namespace kavrino::blender {

// Kind of every error that wraps "Blender is stuck on an earlier call".
inline constexpr const char* kBlenderStuckKind = "blender_stuck";

std::string blenderSaveSceneCode(const std::string& fallbackPath);
std::string blenderOpenSceneCode(const std::string& path);
// Opens path without its stored interface; saves it to scenePath when that is not empty.
std::string blenderCheckpointRestoreCode(const std::string& path, const std::string& scenePath);
// The rest of the last "KAVRINO_SCENE_PATH=" line, trimmed; nullopt without one.
std::optional<std::string> savedScenePath(const std::string& output);

// The saved scene's path; empty when there was nothing to save.
base::Result<std::string> saveBlenderSceneForRestart(const BlenderClient& client);

struct BlenderRestart {
  std::optional<BlenderClient> client;  // a Blender runs
  std::optional<base::Error> problem;   // beside a client: something to report; alone: no Blender
};
BlenderRestart restartBlenderKeepingScene(const BlenderClient& client, const std::string& key);

// True when a confined Blender can read the path: inside the run folder, the checkpoints or
// the scratch root (real paths compared).
bool blenderConfinedCanRead(const std::string& path);
std::string blenderSaveStagedCopyCode(const std::string& targetPath);
// A copy of the open scene saved through a staging folder and moved to
// run/staged-<12 hex>-<name>; the path of that copy.
base::Result<std::string> saveStagedSceneCopy(const BlenderClient& client, const std::string& scenePath);

bool blenderUpdateRecentlyFailed(const std::string& version);
void noteBlenderUpdateFailed(const std::string& version);
void resetBlenderUpdateFailuresForTesting();

}  // namespace kavrino::blender
