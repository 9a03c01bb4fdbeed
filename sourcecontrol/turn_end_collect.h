// Finds the Codex agent's script edits that Studio has not received yet, at the end of a
// turn or at a stop: edits at the old file of a moved script, mapped scripts whose mirror
// file differs from its baseline, and .lua files of the chat's place mirrors changed
// since the turn began. It marks what must not be sent and never returns an error:
// unreadable files are passed over.
//
// Mirror files are read, walked and renamed without following links, and only roots
// directly below the mirror base count, so a mapping can never make the collection read
// or rename files outside the mirror.
//
// Threading: runs on a background task; the mapping store's and the mirror places' locks
// are held only while copying, never while files are touched.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/turn_end_types.h"

namespace kavrino::sourcecontrol {

using WallTime = std::chrono::system_clock::time_point;
using codexChangeList = std::vector<codexUncommittedScriptChange>;

inline constexpr int kCodexMirrorScanMaxEntries = 20000;

struct codexScriptStateSnapshot {
  std::map<std::string, ScriptMapping> Mappings;
  std::vector<std::string> Roots;  // sorted
};

codexScriptStateSnapshot captureCodexScriptState(const std::string& sessionID);
// Changes in the order: moved-away claims, mapped scripts, place-mirror files. A zero
// `since` skips the place mirrors and is never incomplete.
std::pair<codexChangeList, bool> collectCodexTurnEndChangesContext(const base::ContextPtr& ctx,
                                                                    const std::string& sessionID,
                                                                    const codexScriptStateSnapshot& snapshot,
                                                                    WallTime since);
// A fresh capture followed by the collection. Replaceable in tests.
extern std::function<codexTurnEndSnapshot(const base::ContextPtr& ctx, const std::string& sessionID, WallTime since)>
    codexTurnEndCollector;
codexChangeList collectMappedScriptChangesContext(const base::ContextPtr& ctx,
                                                  const std::map<std::string, ScriptMapping>& mappings);
// Holds collectMappedScriptChangesContext; replaceable in tests.
extern std::function<codexChangeList(const base::ContextPtr& ctx, const std::map<std::string, ScriptMapping>& mappings)>
    codexMappedChangesCollector;

// Local file key → the one Studio path the shared file is named after ("" when none or
// several are); only for files more than one mapping points at.
std::map<std::string, std::string> codexSharedLocalFileOwners(const std::map<std::string, ScriptMapping>& mappings);
// Canonical Studio paths and place ids of the other chats processing a request now.
std::pair<std::set<std::string>, std::set<std::string>> codexActiveOtherChats(const std::string& sessionID);
codexChangeList codexClaimEditsAtMovedAwayPaths(const std::string& sessionID,
                                                const std::map<std::string, ScriptMapping>& mappings,
                                                const std::vector<std::string>& roots, std::set<std::string>& hints,
                                                const std::set<std::string>& otherPaths);
std::pair<codexChangeList, bool> collectPlaceMirrorScriptChangesContext(const base::ContextPtr& ctx,
                                                                         const std::vector<std::string>& roots,
                                                                         std::set<std::string>& knownPaths,
                                                                         const std::set<std::string>& hints,
                                                                         const std::set<std::string>& otherPaths,
                                                                         WallTime since);
// (regular, exists) from the status of the path itself: a link is never followed, so it
// exists and is not regular.
std::pair<bool, bool> codexIsRegularFile(const std::string& path);
// Whether Studio's lookup of the path by name can be trusted.
bool codexStudioPathLookupParses(const std::string& path);
std::vector<std::string> codexSessionMirrorRoots(const std::string& sessionID);
// A script file's text: below the temporary folder with no link at any element, elsewhere
// with no link at the file itself; a missing file fails with kind "not_found".
base::Result<std::string> readMirrorFileNoFollow(const std::string& path);
// A folder directly below the mirror base.
bool codexIsPlaceMirrorRoot(const std::string& root);

}  // namespace kavrino::sourcecontrol
