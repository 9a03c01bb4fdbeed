/*
 * Ties a spend checkpoint to the lifetime of one prompt. Starting a prompt stores its checkpoint
 * in the session and hands it to the turn proxy; steers pick up the session's current one, and
 * finishing reports the outcome and then clears both references if they still hold that
 * checkpoint. The session lock is held only to copy or swap pointers and strings, not while a
 * checkpoint does its work.
 */
#include "codex/spend_session.h"

#include "base/strings.h"
#include "codex/supervision/site_api.h"
#include "codex/supervision/spend_checkpoint.h"
#include "codex/supervision/spend_turn.h"
#include "codex/turn_proxy.h"
#include "session/session.h"

namespace kavrino::codex {

using supervision::codexSpendCheckpoint;

std::shared_ptr<codexSpendCheckpoint> startCodexSpendCheckpoint(session::ClaudeSession& s, bool useCredits,
                                                                const std::string& billingTurnID,
                                                                const std::string& model,
                                                                const std::string& routePriority) {
  std::string sessionID, apiKey;
  {
    std::lock_guard lock(s.mu);
    sessionID = s.sessionID;
    apiKey = s.apiKey;
  }
  std::shared_ptr<codexSpendCheckpoint> cp;
  if (useCredits && !base::trimSpace(billingTurnID).empty()) {
    std::string mode = supervision::codexSpendCheckpointModeFor(apiKey);
    if (mode != "off") {
      cp = std::make_shared<codexSpendCheckpoint>(sessionID, apiKey, billingTurnID, model, routePriority, mode);
      // The key is captured by value because modeFn outlives this call's locals.
      cp->modeFn = [apiKey] { return supervision::codexSpendCheckpointModeFor(apiKey); };
    }
  }
  {
    std::lock_guard lock(s.mu);
    // Stored even when null, so a prompt without a checkpoint does not inherit the previous
    // prompt's. The lock must be released before the attach below, which takes it again.
    s.codexSpendCheckpoint = cp;
  }
  attachCodexSpendCheckpoint(s, cp);
  return cp;
}

void attachCodexSpendCheckpoint(session::ClaudeSession& s, const std::shared_ptr<codexSpendCheckpoint>& checkpoint) {
  std::shared_ptr<codexTurnProxy> proxy;
  {
    std::lock_guard lock(s.mu);
    proxy = s.codexTurnProxy;
  }
  // The local reference keeps the proxy alive here even if the session drops it after the unlock.
  if (proxy) proxy->spend.store(checkpoint);
}

std::shared_ptr<codexSpendCheckpoint> currentCodexSpendCheckpoint(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.codexSpendCheckpoint;
}

void finishCodexSpendCheckpoint(session::ClaudeSession& s, const std::shared_ptr<codexSpendCheckpoint>& checkpoint) {
  if (!checkpoint) return;
  if (auto report = checkpoint->finish()) {
    supervision::reportCodexSpendCheckpoint(*checkpoint, report->first, report->second);
  }
  std::lock_guard lock(s.mu);
  if (s.codexSpendCheckpoint == checkpoint) s.codexSpendCheckpoint.reset();
  if (s.codexTurnProxy) {
    // A failed exchange overwrites expected with the value it found, so it works on a copy of the
    // caller's pointer.
    auto expected = checkpoint;
    s.codexTurnProxy->spend.compare_exchange_strong(expected, nullptr);
  }
}

base::Status admitCodexSteer(session::ClaudeSession& s, const std::function<base::Status()>& send) {
  auto cp = currentCodexSpendCheckpoint(s);
  // The local cp keeps the checkpoint alive through the steer even if the prompt finishes
  // meanwhile. An empty send without a checkpoint gives a default Status.
  if (!cp) return send ? send() : base::Status{};
  return cp->admitSteer(send);
}

}  // namespace kavrino::codex
