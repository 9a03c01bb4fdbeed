// Moves of scripts (or folders holding scripts) in Studio: the chat's records follow,
// mirror files are renamed to their new places, baselines and adoption markers follow
// their files, and old paths are remembered so a stale file can be pointed onward.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {

// The whole move: (moved records with their current files, conflicts).
std::pair<std::vector<scriptPathMove>, std::vector<scriptPathMove>> applyScriptMove(const std::string& sessionID,
                                                                                   const std::string& from,
                                                                                   const std::string& to);
// Renames a moved script's mirror file. Only a file in a place mirror below the mirror
// base is renamed: a project file of the user's follows the move by name only.
std::pair<std::string, bool> relocateMovedScriptFile(const std::string& sessionID, const std::string& from,
                                                     const std::string& to, const ScriptMapping& mapping);
// The hint for an agent that patches the file of a moved-away script; "" otherwise.
std::string movedScriptLocalFileHint(const std::string& sessionID, const std::string& localPath);

}  // namespace kavrino::sourcecontrol
