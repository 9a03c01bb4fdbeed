// Scripts that vanished from Studio while the agent edited them. A "removed" answer is
// believed only when the place open in Studio before the commit run and after the answer
// is the one the mirror file was read from; then the edit is moved out of the mirror into
// a per-user folder with a JSON note beside it, and the chat forgets the script.
//
// Nothing here follows a link: set-aside copies are created exclusively, and pruning
// removes links themselves, never what they point at.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "sourcecontrol/turn_end_types.h"

namespace kavrino::sourcecontrol {

inline constexpr size_t kCodexRemovedScriptsKeep = 200;
inline constexpr std::chrono::hours kCodexRemovedScriptsMaxAge{14 * 24};

bool codexRemovalCheckable(const codexUncommittedScriptChange& change);
// (confirmed, reason)
std::pair<bool, std::string> codexScriptRemovalConfirmed(const base::ContextPtr& ctx, const std::string& apiKey,
                                                         const std::string& placeBefore,
                                                         const codexUncommittedScriptChange& change);
// (kept-at path, ok)
std::pair<std::string, bool> codexDropRemovedScript(const std::string& sessionID,
                                                    const codexUncommittedScriptChange& change);
base::Result<std::string> codexSetAsideRemovedScript(const codexUncommittedScriptChange& change);
// KAVRINO_USERDATA/removed-scripts, else <config>/kavrino/removed-scripts, else
// <TMPDIR>/kavrino-removed-scripts (a private folder of this user).
std::string codexRemovedScriptsDir();
void codexPruneRemovedScripts(const std::string& root, std::chrono::system_clock::time_point now);
// "20250314T093005.123456789Z"
std::string codexRemovedScriptStamp(std::chrono::system_clock::time_point t);

}  // namespace kavrino::sourcecontrol
