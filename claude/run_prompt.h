// One user prompt of a Claude chat from start to end: the persistent child when it can
// take the prompt, a native rewind or the one-shot run otherwise, a rebuilt prompt when
// the CLI's own conversation cannot be resumed, one transport restart when the prompt
// cannot be written, and the wait for the turn's end with a stop drain and a dead-air
// watch.
//
// Threading: runs on the prompt's own task; one prompt per session at a time (the
// desktop side refuses a second prompt of a busy chat). The output reader and the
// completion logic end the wait through promptDone, a stop through the killed signal.
// The binding fields are written under callbackMu; hasHistory, resumeFailedWithoutWork
// and the process generation under mu. The staged history entry and its rollback rely on
// the one-prompt rule.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::claude {

// The prompt could not be handed to the persistent child (always wrapped with the cause).
const base::Error& errPersistentPromptSend();
// The user stopped the turn.
const base::Error& errClaudePromptInterrupted();

// No error: the turn ended normally and "done" was sent. An error wrapping
// errClaudePromptInterrupted: the user stopped it. Any other error: the turn failed.
base::Status RunPrompt(session::ClaudeSession& s, const std::string& prompt, const std::vector<desktopwire::PromptImage>& images,
                       const std::string& mcpConfigPath, const session::StreamCallback& callback, const std::string& model,
                       const std::string& reasoningLevel);

// The last turn failed because the conversation could not be resumed and the CLI did no
// work; read once (the terminal message consumes it).
bool consumeResumeFailedWithoutWork(session::ClaudeSession& s);

// The orchestration behind RunPrompt, without the transcript check that follows success.
base::Status runPromptWithModel(session::ClaudeSession& s, const std::string& prompt,
                                const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                const session::StreamCallback& callback, const std::string& model,
                                const std::string& reasoningLevel);

// "prompt cannot be empty" for a blank prompt without images.
base::Status validateClaudePromptInput(const std::string& prompt, const std::vector<desktopwire::PromptImage>& images);

// Stages the user turn in the history, then sends the prompt with write recovery.
base::Status runPromptPersistent(session::ClaudeSession& s, const std::string& prompt,
                                 const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                 const session::StreamCallback& callback, const std::string& model,
                                 const std::string& reasoningLevel);

// Sends textToSend on the running child and waits for the turn; when the prompt cannot be
// written, restarts the transport once and sends again. The prompt itself is what a
// rebuilt text starts from when the restart began a fresh conversation. A send failure
// that remains kills the child.
base::Status runPromptPersistentCoreWithWriteRecovery(session::ClaudeSession& s, const std::string& prompt,
                                                      const std::string& textToSend,
                                                      const std::vector<desktopwire::PromptImage>& images,
                                                      const session::StreamCallback& callback, const std::string& mcpConfigPath,
                                                      const std::string& model, const std::string& reasoningLevel);

// send once; on a send failure notify (may be empty), restart and send a second and last
// time. A failed restart is a send failure wrapping the restart's error.
base::Status retryPersistentPromptSend(const std::function<base::Status()>& send,
                                       const std::function<base::Status()>& restart,
                                       const std::function<void()>& notify);

// Kills and restarts the child after a failed write; the text to send next (rebuilt from
// the chat history when the restart began a fresh conversation).
base::Result<std::string> restartTransportForWriteRecovery(session::ClaudeSession& s, const std::string& prompt,
                                                           const std::string& pendingText,
                                                           const std::string& mcpConfigPath, const std::string& model,
                                                           const std::string& reasoningLevel,
                                                           const session::StreamCallback& callback);

// The pending text when the conversation id is still previousClaudeSession, else the
// prompt rebuilt from the chat history.
std::string promptAfterTransportRestart(session::ClaudeSession& s, const std::string& prompt, const std::string& pendingText,
                                        const std::string& previousClaudeSession);

// Sends text on the running child and waits for the first of: the turn's completion, the
// session's killed signal (then up to 3 s for the final result), or a watchdog tick that
// finds the child silent for longer than its budget.
base::Status runPromptPersistentCore(session::ClaudeSession& s, const std::string& text,
                                     const std::vector<desktopwire::PromptImage>& images,
                                     const session::StreamCallback& callback);

// After a turn error that says the CLI conversation cannot be resumed: the next turn
// starts a fresh conversation rebuilt from context, and the error is marked as one the
// user can act on when the CLI did no work.
void dropUnresumableClaudeSession(session::ClaudeSession& s, const base::Error& err);

}  // namespace kavrino::claude
