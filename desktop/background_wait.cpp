/*
 * Answers a request to release a turn's background wait. The reply builder looks up the session,
 * turns away missing and Codex ones with the same acknowledgement, and otherwise passes on the
 * outcome of the release; the handler sends that reply.
 */
#include "desktop/background_wait.h"

#include <mutex>

#include "base/log.h"
#include "claude/background_release.h"
#include "agentenv/session_manager.h"

namespace kavrino::desktop {

desktopwire::StreamMessage releaseBackgroundWaitReply(const std::string& chatID) {
  session::ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID);
  bool codex = false;
  if (s) {
    // The lock covers only the provider read and is dropped before releaseBackgroundWait gets the
    // session.
    std::lock_guard lock(s->mu);
    codex = s->provider == "codex";
  }
  if (!s || codex) {
    KLOG("[BG-WAIT] release for {} ignored: no Claude session", chatID);
    return claude::backgroundWaitReleaseAck(chatID, false, "no Claude session");
  }
  claude::BackgroundReleaseOutcome outcome = claude::releaseBackgroundWait(*s);
  if (outcome.released) {
    KLOG("[BG-WAIT] {}: turn released; background agents keep running", chatID);
  } else {
    KLOG("[BG-WAIT] release for {} refused: {}", chatID, outcome.reason);
  }
  return claude::backgroundWaitReleaseAck(chatID, outcome.released, outcome.reason);
}

void handleReleaseBackgroundWait(wsConn& c, desktopwire::InferenceRequest& r) {
  c.send(releaseBackgroundWaitReply(r.SessionID));
}

}  // namespace kavrino::desktop
