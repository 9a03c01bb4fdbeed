// The spend checkpoint of a chat's current prompt: created when a credits prompt starts,
// attached to the chat's turn proxy (whose request feeds it), consulted by every user
// steer, and finished when the prompt runner returns.
//
// Threading: the session's current checkpoint is read and replaced under the session
// lock; the proxy's reference is swapped atomically, so an older prompt's finish never
// clears a newer prompt's checkpoint.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kavrino::session {
class ClaudeSession;
}
namespace kavrino::codex::supervision {
class codexSpendCheckpoint;
}

namespace kavrino::codex {

// None unless the prompt is on credits, has a billing turn id and the mode is not "off";
// the result, none included, becomes the session's current checkpoint.
std::shared_ptr<supervision::codexSpendCheckpoint> startCodexSpendCheckpoint(session::ClaudeSession& s,
                                                                            bool useCredits,
                                                                            const std::string& billingTurnID,
                                                                            const std::string& model,
                                                                            const std::string& routePriority);
void attachCodexSpendCheckpoint(session::ClaudeSession& s,
                                const std::shared_ptr<supervision::codexSpendCheckpoint>& checkpoint);
std::shared_ptr<supervision::codexSpendCheckpoint> currentCodexSpendCheckpoint(session::ClaudeSession& s);
void finishCodexSpendCheckpoint(session::ClaudeSession& s,
                                const std::shared_ptr<supervision::codexSpendCheckpoint>& checkpoint);
// A user's steer through the current checkpoint; without one, send runs directly.
base::Status admitCodexSteer(session::ClaudeSession& s, const std::function<base::Status()>& send);

}  // namespace kavrino::codex
