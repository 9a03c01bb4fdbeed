#include "desktop/terminal.h"

#include <re2/re2.h>

#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "claude/run_prompt.h"

namespace kavrino::desktop {
namespace {

const std::string kClaudeDiedText =
    "Claude process died unexpectedly. Please try again. Please try relaunching Roblox Studio, or contact support.";

std::mutex gSeamsMu;
std::function<std::string(const std::string&)> gCodexRewrite;  // guarded by gSeamsMu
std::function<void(const std::string&)> gCredentialsLogger;     // guarded by gSeamsMu

}  // namespace

void setCodexErrorRewrite(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lock(gSeamsMu);
  gCodexRewrite = std::move(fn);
}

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
  if (provider == "codex" && s && s->ConsumeCodexImmediateStopSent()) {
    KLOG("[STOP] Suppressing duplicate Codex terminal event for session: {}", sessionID);
    return std::nullopt;
  }
  desktopwire::StreamMessage m;
  m.SessionID = sessionID;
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
      std::function<std::string(const std::string&)> rewrite;
      {
        std::lock_guard lock(gSeamsMu);
        rewrite = gCodexRewrite;
      }
      m.Error = rewrite ? rewrite(raw) : raw;
    } else if (provider == "claude") {
      if (isClaudeAuthFailureDetail(raw)) {
        std::function<void(const std::string&)> logCredentials;
        {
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

std::string formatClaudeUserError(const std::string& text) {
  std::string t(base::trimSpace(text));
  if (base::startsWith(t, "persistent claude process died unexpectedly")) return kClaudeDiedText;
  const std::string prefix = "persistent claude process died:";
  if (!base::startsWith(t, prefix)) return text;
  std::string detail = sanitizeClaudeProcessDeathDetail(t.substr(prefix.size()));
  if (std::string crash = describeClaudeNativeCrash(detail); !crash.empty()) return crash;
  if (isClaudeAuthFailureDetail(detail)) {
    return "Claude is signed out or its login has expired. Open Settings \xE2\x86\x92 AI Providers and reconnect Claude, then try again.";
  }
  if (!detail.empty()) return kClaudeDiedText + "\n\nDetails: " + detail;
  return kClaudeDiedText;
}

std::string sanitizeClaudeProcessDeathDetail(const std::string& text) {
  static const RE2 escapes("\x1b\\[[0-9;]*[A-Za-z]");
  std::string clean = text;
  RE2::GlobalReplace(&clean, escapes, "");
  std::vector<std::string> kept;
  auto lines = base::split(clean, '\n');
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 3; ++it) {
    std::string_view line = base::trimSpace(*it);
    if (!line.empty()) kept.insert(kept.begin(), std::string(line));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  if (out.size() > 360) out = out.substr(0, 360) + "\xE2\x80\xA6";
  return out;
}

std::string describeClaudeNativeCrash(const std::string& text) {
  static const RE2 crash("(?i)\\b(exit status 0xc0[0-9a-f]{5,10})\\b");
  std::string match;
  if (!RE2::PartialMatch(text, crash, &match)) return "";
  return "The Claude CLI is crashing on launch (" + match +
         "). Its installation is likely corrupted \xE2\x80\x94 often by a failed auto-update. Reinstall the Claude CLI "
         "(or run `claude doctor` in a terminal), then try again.";
}

}  // namespace kavrino::desktop
