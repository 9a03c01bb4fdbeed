/*
 * Decides which message, if any, closes a provider's turn after its engine has returned, and
 * copies the session's state onto it. The checks run in a fixed order: an immediate Codex stop
 * suppresses everything, an interruption beats an error, a clean return yields nothing, and only
 * then is the error worded for its provider. Several checks consume a mark on the session, so a
 * second call with the same arguments can give another result.
 */
#include "desktop/terminal.h"

#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "claude/run_prompt.h"
#include "codex/error_texts.h"

namespace kavrino::desktop {
namespace {

std::mutex gSeamsMu;
std::function<void(const std::string&)> gCredentialsLogger;  // guarded by gSeamsMu

}  // namespace

void setClaudeCredentialsStateLogger(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(gSeamsMu);
  gCredentialsLogger = std::move(fn);
}

void attachProviderSessionState(desktopwire::StreamMessage* m, const session::ClaudeSessionPtr& s,
                                const std::string& provider) {
  if (m == nullptr || !s) return;
  std::lock_guard lock(s->mu);
  if (provider == "codex") {
    m->CodexThreadID = s->codexThreadID;
    m->HasHistory = s->hasHistory;
  } else if (provider == "claude") {
    m->ClaudeSessionID = s->claudeSession;
    m->HasHistory = s->hasHistory;
    m->TurnCheckpoints = s->turnCheckpoints;
  }
}

std::optional<desktopwire::StreamMessage> buildTerminalStreamMessage(const session::ClaudeSessionPtr& s,
                                                                     const std::string& provider,
                                                                     const std::string& sessionID,
                                                                     const std::optional<base::Error>& turnError) {
  // The provider is compared first, so a Claude turn leaves the Codex mark unconsumed.
  if (provider == "codex" && s && s->ConsumeCodexImmediateStopSent()) {
    KLOG("[STOP] Suppressing duplicate Codex terminal event for session: {}", sessionID);
    return std::nullopt;
  }
  desktopwire::StreamMessage m;
  m.SessionID = sessionID;
  // Wrapped errors match too: the interruption wrapped with "run" still gives "stopped".
  if (turnError && turnError->is(errClaudePromptInterrupted())) {
    m.Type = "stopped";
  } else if (s && s->consumeInterrupted()) {
    m.Type = "stopped";
  } else if (!turnError) {
    return std::nullopt;
  } else {
    m.Type = "error";
    std::string raw = turnError->text();
    if (provider == "codex") {
      m.Error = codex::formatCodexUserError(raw);
    } else if (provider == "claude") {
      if (isClaudeAuthFailureDetail(raw)) {
        std::function<void(const std::string&)> logCredentials;
        {
          // The logger is copied under the lock and called after its release, so it may take its
          // time or replace itself without blocking on gSeamsMu.
          std::lock_guard lock(gSeamsMu);
          logCredentials = gCredentialsLogger;
        }
        if (logCredentials) logCredentials("turn_error");
      }
      m.Error = formatClaudeUserError(raw);
      if (s && claude::consumeResumeFailedWithoutWork(*s)) m.ErrorCode = "claude_session_not_found";
    } else {
      m.Error = raw;
    }
  }
  attachProviderSessionState(&m, s, provider);
  return m;
}

}  // namespace kavrino::desktop
