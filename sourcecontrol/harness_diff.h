// A harness file write to a mirrored Studio script reaches the desktop as a script diff.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "sourcecontrol/posts.h"

namespace kavrino::sourcecontrol {

// After a write of path: when the file changed and a chat maps it, posts the diff from
// previousContent (the baseline when empty) and records the text as last shown. Best
// effort; never fails its caller.
void emitHarnessScriptWriteDiff(const std::string& path, const std::string& previousContent);

// The poster of those diffs; default sendDiffToUIContext. Tests swap it.
extern std::function<base::Status(const std::string& sessionID, const std::string& messageID, const DiffPost& d)>
    harnessDiffPoster;

}  // namespace kavrino::sourcecontrol
