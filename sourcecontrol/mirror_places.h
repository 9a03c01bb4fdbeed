// Per chat, the place mirrors the Codex agent wrote into outside its script mappings
// (from completed items and applied patches), so the turn-end collection looks there
// too. Process-wide, in memory only, guarded by its own lock, which is never held while
// another lock is taken or a file is touched.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::sourcecontrol {

void codexNoteMirrorPlacesInItem(const std::string& sessionID, const base::Json& item);
void codexNoteMirrorPlaceOfLocalPath(const std::string& sessionID, const std::string& localPath);
void codexNoteMirrorPlaces(const std::string& sessionID, const std::set<std::string>& placeIDs);
void codexClearMirrorPlacesForSession(const std::string& sessionID);

// Copies for readers: a chat's places, and every chat that has some.
std::set<std::string> codexMirrorPlacesForSession(const std::string& sessionID);
std::vector<std::string> codexSessionsWithMirrorPlaces();

// The place ids the mirror pattern finds in a text, in order.
std::vector<std::string> codexMirrorPlaceIDsIn(std::string_view text);

}  // namespace kavrino::sourcecontrol
