// Publishing what a confined Blender wrote in scratch back to the user's folders. A
// changed input replaces the user's file after the previous version is copied to
// "{file}.kavrino-bak"; a new output never replaces a file but takes a free name
// ("x (2).glb"), landing with a no-replace rename so a file another program made meanwhile
// survives; a mirror file replaces a user file only when it is newer and only after a
// backup. Finish of a call record (BlenderBrokerCall::finish) lives here too.
//
// Safe on any task; the mirror sync holds blenderScratchMu.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::blender {

// (user path written, or "" when scratch held nothing to publish).
base::Result<std::string> blenderBrokerPublish(const std::string& scratch, const std::string& user, bool overwrite);
// "{stem} (2){ext}" … "(999)", else "{stem}-{base-36 nanoseconds}{ext}": the first that does not exist.
std::string blenderBrokerFreeName(const std::string& path);
// Copies the first 5,001 regular files of sourceRoot (walk order) that are assets, not
// private and not already there into targetRoot. replaceNewer: a newer source replaces an
// existing target after a backup; else existing targets stay. Returns the targets written.
std::vector<std::string> blenderBrokerSyncTree(const std::string& sourceRoot, const std::string& targetRoot,
                                               bool replaceNewer);
// Both mirrors back into the user's folders (confined only); the user paths written.
std::vector<std::string> syncBlenderScratchMirrors();

}  // namespace kavrino::blender
