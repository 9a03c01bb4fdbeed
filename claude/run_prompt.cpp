#include "claude/run_prompt.h"

namespace kavrino::claude {

const base::Error& errPersistentPromptSend() {
  static const base::Error e("persistent claude prompt send failed", "persistent_prompt_send");
  return e;
}

const base::Error& errClaudePromptInterrupted() {
  static const base::Error e("claude prompt interrupted", "claude_prompt_interrupted");
  return e;
}

base::Status RunPrompt(ClaudeSession&, const std::string&, const std::vector<desktopwire::PromptImage>&,
                       const std::string&, const StreamCallback&, const std::string&, const std::string&) {
  return std::unexpected(base::Error("Claude prompts are not available yet in this build"));
}

bool consumeResumeFailedWithoutWork(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  bool was = s.resumeFailedWithoutWork;
  s.resumeFailedWithoutWork = false;
  return was;
}

}  // namespace kavrino::claude
