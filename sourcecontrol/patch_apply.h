// Applying a Codex agent's patch to the chat's local script mirror, in the server: each
// operation's path is resolved and confined to the temporary folder (lexically, and with
// no link on the way), the patch gate may adopt or refuse unopened scripts, every new
// text is computed before anything is written, and files are written atomically in
// patch order. Also the texts that tell the model how a failed application ended.
//
// Callers serialise applications of one chat (the interceptor's walk lock); the store
// lock is held only while mappings are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::sourcecontrol {

// The detail of the error of a patch that would change nothing; its text is the message.
struct codexApplyPatchNoOpError {
  std::string path;
};

struct codexApplyPatchOutcome {
  std::string summary;  // one line per write done or skipped
  bool changed = false;  // a file was written, or a write was attempted and failed
  std::optional<base::Error> error;
};
codexApplyPatchOutcome applyCodexPatchToLocalMirrorForSession(const std::string& sessionID, std::string_view patchText);

base::Result<std::string> codexApplyPatchLocalPathForSession(const std::string& sessionID, const std::string& path);
std::string codexApplyPatchMirrorRelative(std::string_view path);
base::Result<std::string> codexResolveRelativeMirrorPath(const std::string& sessionID, const std::string& rel);

// A file below the temporary folder read without following a link at any element; a
// link reads as unreadable.
base::Result<std::string> readCodexMirrorFileNoFollow(const std::string& path);

std::string codexApplyPatchFailure(std::string_view errText);
std::string codexApplyPatchPartialFailure(std::string_view summary, std::string_view errText);
// (completed lines, unchanged lines without their "Unchanged " prefix)
std::pair<std::vector<std::string>, std::vector<std::string>> codexApplyPatchSplitSummary(std::string_view summary);

}  // namespace kavrino::sourcecontrol
