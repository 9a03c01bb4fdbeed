// Diffs of script edits a Codex agent makes outside the source-control tools (its own
// file changes and shell writes): when an item that may write mirror files starts, those
// files are read; when it completes successfully, every script whose text changed and has
// not been shown yet is posted to the desktop as a script diff. Mirror files are read
// without following links; a link reads as unreadable.
//
// Threading: a tracker belongs to one run of a turn and is used only by the task that
// processes that run's notifications; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sourcecontrol/posts.h"

namespace kavrino::sourcecontrol {

struct codexLocalScriptSnapshot {
  std::string ScriptPath;
  std::string LocalPath;
  std::string FileName;
  std::string ScriptType;
  std::string OriginalContent;
};

struct codexLocalScriptChange : codexLocalScriptSnapshot {
  std::string EditedContent;
};

class codexLocalScriptDiffTracker {
 public:
  void observeStarted(const std::string& sessionID, const base::Json& params, const base::Json& item);
  // (emitted, skipped)
  std::pair<int, int> observeCompleted(const std::string& sessionID, int64_t messageIndex, const base::Json& params,
                                       const base::Json& item);

 private:
  std::map<std::string, std::vector<codexLocalScriptSnapshot>> snapshotsByItem;
};

std::vector<codexLocalScriptSnapshot> codexSnapshotLocalScriptEditsForItem(const std::string& sessionID,
                                                                           const base::Json& item, bool readFiles);
std::vector<codexLocalScriptSnapshot> codexSnapshotLocalScriptEdits(const std::string& sessionID,
                                                                    const std::vector<std::string>& pathHints,
                                                                    const std::vector<std::string>& scriptPaths,
                                                                    bool readFiles);
std::vector<codexLocalScriptChange> codexLocalScriptChangesFromSnapshots(
    const std::vector<codexLocalScriptSnapshot>& snapshots);

// The poster of the tracker's diffs; default sendDiffToUIContext. Tests swap it.
extern std::function<base::Status(const std::string& sessionID, const std::string& messageID, int64_t messageIndex,
                                  const DiffPost& d)>
    localScriptDiffPoster;

}  // namespace kavrino::sourcecontrol
