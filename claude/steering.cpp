#include "claude/steering.h"

#include "base/strings.h"
#include "claude/prompt_completion.h"
#include "claude/reconstruction.h"
#include "claude/run_prompt.h"
#include "claude/stdin_writer.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;

using session::userTextEntry;

base::Status SteerClaudePrompt(ClaudeSession& s, const std::string& text,
                               const std::vector<desktopwire::PromptImage>& images) {
  if (base::trimSpace(text).empty() && images.empty()) return base::fail("prompt cannot be empty");
  {
    std::lock_guard lock(s.callbackMu);
    if (!s.currentCallback) return base::fail("no active Claude turn to steer");
  }
  {
    std::lock_guard lock(s.mu);
    if (!s.persistentRunning) return base::fail("no active Claude persistent session to steer");
  }
  // The mark goes first: a result that races the write must already wait for the quiet
  // period, or the steered input would arrive after the turn was reported done.
  bool wasSteered = hasPersistentSteerDuringPrompt(s);
  markPersistentSteered(s);
  if (auto sent = sendPersistentPrompt(s, text, images); !sent) {
    setPersistentSteered(s, wasSteered);
    base::Error err = base::wrap(sent.error(), errPersistentPromptSend().message());
    err.withKind(errPersistentPromptSend().kind());
    return std::unexpected(std::move(err));
  }
  if (s.history) s.history->Append(userTextEntry(formatPromptForHistory(text, images)));
  return {};
}

}  // namespace kavrino::claude
