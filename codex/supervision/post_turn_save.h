// The post-turn guard's script steps: whether Studio's edit socket answers, which mapped
// script edits are still pending, and the turn-end save, which either finishes within
// the guard's deadline or goes on in the background and reports its own outcome.
//
// Threading: each call runs on the turn's task; the save runs on a task of its own that
// holds the chat's save slot and may outlive the turn.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "session/session.h"
#include "sourcecontrol/turn_end_types.h"

namespace kavrino::codex::supervision {

using PostTurnDeadline = std::chrono::steady_clock::time_point;

// Whether Studio's edit socket answers for the key (5 s). Replaceable in tests.
extern std::function<bool(const std::string& apiKey)> codexStudioEditSocketProbe;

// The probe within the smaller of 5 s and the time left; false when it does not answer.
bool editSocketLive(const std::string& apiKey, PostTurnDeadline deadline);
// The mapped scripts' pending edits, and whether they are known.
std::pair<std::vector<sourcecontrol::codexUncommittedScriptChange>, bool> pendingScriptChanges(
    session::ClaudeSession& s, PostTurnDeadline deadline);

struct codexFlushOutcome {
  sourcecontrol::codexAutoCommitResult result;
  bool finished = true;  // false: the save goes on and reports through emit itself
};
codexFlushOutcome flushScriptCommits(session::ClaudeSession& s, PostTurnDeadline deadline,
                                     const session::StreamCallback& emit);
// Reports a save that outlived its turn, then closes the turn's report.
void finishBackgroundCodexTurnEndSave(session::ClaudeSession& s, uint64_t generation, uint64_t frame,
                                      const session::StreamCallback& emit,
                                      const sourcecontrol::codexAutoCommitResult& result);

}  // namespace kavrino::codex::supervision
