// The loop waiver: when a credits turn is stopped because the model was looping, the AI
// gateway is asked to give back the credits the loop wasted. The request runs on a task of
// its own after the stop, with up to four attempts; its outcome reaches the desktop as a
// "loop_waiver" message and, when credits came back, a negative "kavrino_credits_cost".
//
// Threading: the task owns the emitter and a copy of the request, nothing of the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codex/supervision/degeneration_guard.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex::supervision {

struct codexLoopWaiverRequest {
  std::string turnID;
  std::string guard;  // "repeat_cycle", "no_progress" or "apply_patch_thrash"
  int64_t cutoffMS = 0;
  std::string fingerprint;  // left out when empty
  int repeats = 0;          // left out when 0
};

struct codexLoopWaiverResult {
  bool ok = false;
  std::string turnID;
  std::string guard;
  double waivedCredits = 0;
  double keptCredits = 0;
  double chargedCredits = 0;
  int64_t wastedRequests = 0;
  int64_t totalRequests = 0;
  bool duplicate = false;
  std::string error;
};

// (request, built): not built without a turn id or a cutoff.
std::pair<codexLoopWaiverRequest, bool> codexLoopWaiverRequestFromVerdict(const std::string& turnID,
                                                                         const codexDegenerationVerdict& verdict);
std::pair<codexLoopWaiverRequest, bool> codexApplyPatchThrashWaiverRequest(
    const std::string& turnID, std::chrono::system_clock::time_point firstRefusalAt, int refusals);
std::string describeCodexLoopWaiverForLog(const codexLoopWaiverRequest& request);

// The pause before each attempt: 0, 2, 4 and 6 seconds. Replaceable as a whole.
std::vector<std::chrono::milliseconds> codexLoopWaiverRetryDelaySnapshot();
void setCodexLoopWaiverRetryDelays(std::vector<std::chrono::milliseconds> delays);

// Starts the waiver on a task of its own unless the turn is not on credits, the request
// was not built, or the attempt's once-flag is missing or already set. Returns whether it
// started; never waits.
bool startCodexLoopWaiver(session::ClaudeSession& s, bool useCredits, bool requestOK, bool* onceFlag,
                          session::StreamCallback emit, codexLoopWaiverRequest request);
// (result, waived): the attempts.
std::pair<codexLoopWaiverResult, bool> runCodexLoopWaiver(const std::string& apiKey,
                                                          const session::StreamCallback& emit,
                                                          const codexLoopWaiverRequest& request);
// (result, final): one attempt.
std::pair<codexLoopWaiverResult, bool> requestCodexLoopWaiver(const std::string& apiKey,
                                                              const codexLoopWaiverRequest& request);
void emitCodexLoopWaiver(const session::StreamCallback& emit, const codexLoopWaiverResult& result);
// A signed "kavrino_credits_cost" delta; false without an emitter or for 0.
bool emitKavrinoCreditsCostDelta(const session::StreamCallback& emit, double delta);

}  // namespace kavrino::codex::supervision
