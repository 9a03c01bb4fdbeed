// When a Codex turn's stream has gone quiet, the turn's real state: the app-server is
// asked (thread/read), and when it cannot tell, the turn's ending is read from Codex's own
// rollout file. Any doubt in the rollout gives no turn rather than a guess.
//
// Threading: a reconcile runs on a task of its own and answers once on its queue; it
// writes only to the recovery record it was handed, which the turn leaves alone meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "codex/supervision/engine.h"

namespace kavrino::codex::supervision {

struct codexTurnReconcileResult {
  base::Json turn;                 // null when no terminal state was found
  std::optional<base::Error> err;  // of the last thread/read; none when the rollout answered
  std::string source;              // "thread/read" or "rollout"
  std::string runtimeStatus;       // the thread's status type, "unknown" or "unread"
};

// One per turn.
struct codexRolloutRecovery {
  std::string path;  // the thread's rollout file; found on first need when empty
  std::chrono::system_clock::time_point requestedAt;  // just before turn/start; zero disables recovery
  // The completed turn read from the rollout, or null.
  base::Json completedTurn(const std::string& threadID, const std::string& turnID);
};

using codexReconcileQueue = base::Channel<codexTurnReconcileResult>;

// Starts the reconcile; the returned queue (capacity 1) receives exactly one answer.
std::shared_ptr<codexReconcileQueue> codexReconcileTurnAsync(codexSupervisedEnginePtr engine, std::string threadID,
                                                             std::string turnID,
                                                             std::shared_ptr<codexRolloutRecovery> recovery);

base::Json codexReconciledTerminalTurn(const base::Json& readResult, const std::string& threadID,
                                       const std::string& turnID);
// The agent message texts of a recovered turn not yet delivered, in order, once each.
std::vector<std::string> codexReconciledAgentMessages(const base::Json& turn, const std::vector<std::string>& delivered);
std::string codexFindRolloutRecoveryPath(const std::string& threadID, const std::vector<std::string>& roots);
base::Json codexCompletedTurnFromRollout(std::string_view tail, const std::string& threadID, const std::string& turnID,
                                         std::chrono::system_clock::time_point requestedAt);

}  // namespace kavrino::codex::supervision
