// Claude Code's failure texts and what the driver does with them: classifiers for its
// standard-error lines and result texts (noise, a stream that broke off, upstream
// failures, a conversation that cannot be resumed, a 1M-context model the account cannot
// use), the fixed turn errors, what the driver makes of the persistent child's
// standard-error lines, and the session recovery with the hooks through which it reaches
// the persistent process. The buffer of those lines and the error count are the
// session's (session/claude_bookkeeping.cpp).
//
// The classifiers are pure and safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/desktopwire/messages.h"
#include "session/claude_state.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

using session::kFatalAPIErrorTurnLimit;
using session::kPersistentStderrLineLimit;

// Fixed turn errors; callers recognise them with base::Error::is, never by their text.
const base::Error& errClaudeStreamIdle();
const base::Error& errRepeatedUpstreamAPIErrors();
const base::Error& errClaudeDeadAir();
// The persistent child wrote a line past kPersistentMaxLine.
const base::Error& errClaudeOutputLineTooLong();

// A login problem of Claude Code (expired token, not signed in, invalid key).
bool isClaudeAuthFailureDetail(std::string_view text);

bool isNoisyClaudeStderrText(std::string_view text);
bool isClaudeStreamIdlePartialResponseText(std::string_view text);
// An upstream service failure that will not heal inside the turn; never a login failure
// or a stream-idle partial response.
bool isClaudeFatalAPIErrorText(std::string_view text);
bool isClaudeSessionErrorText(std::string_view text);
bool isClaudeSessionNotFoundText(std::string_view text);
bool isClaudeSessionConflictText(std::string_view text);
bool isClaudeOpus1MUnavailableText(std::string_view text);
// Lines the user should see as a non-terminal "error" message.
bool shouldForwardClaudeStderrToUI(std::string_view text);

struct StrippedText {
  std::string text;
  bool found = false;
};
// Removes the stream-idle partial-response marker lines, keeping any answer text that
// stood before the marker on its line.
StrippedText stripClaudeStreamIdlePartialResponseText(std::string_view text);

// Whether the desktop's conversation id and history flag should replace the session's.
bool shouldRestoreClaudeSession(std::string_view currentID, bool currentHasHistory, std::string_view requestedID,
                                bool requestedHasHistory, bool rewind);

// The answer of tryRecoverPersistentSessionFailure: when handled, result is the replayed
// run's outcome and is the turn's result.
struct SessionRecovery {
  bool handled = false;
  base::Status result;
};

// What the recovery needs of the persistent process. The process driver installs these at
// start-up; until then a missing operation makes the recovery decline (not handled).
struct PersistentProcessOps {
  // Kills the child; safe when none runs.
  std::function<void(session::ClaudeSession&)> KillPersistentProcess;
  // Starts a child for the session's current conversation.
  std::function<base::Status(session::ClaudeSession&, const std::string& mcpConfigPath, const std::string& model,
                             const std::string& reasoningLevel)>
      ensurePersistentProcess;
  // Runs one prompt on the child: promptForRecord goes into the history, promptToSend to
  // the child.
  std::function<base::Status(session::ClaudeSession&, const std::string& promptForRecord, const std::string& promptToSend,
                             const std::vector<desktopwire::PromptImage>& images, const session::StreamCallback& callback,
                             const std::string& mcpConfigPath, const std::string& model,
                             const std::string& reasoningLevel)>
      runPromptPersistentCoreWithWriteRecovery;
  // The prompt that rebuilds the conversation from the chat's earlier messages.
  std::function<std::string(session::ClaudeSession&, const std::string& prompt)> buildContextPrompt;
};
void setPersistentProcessOps(PersistentProcessOps ops);
PersistentProcessOps persistentProcessOps();

// One standard-error line of the persistent child of this generation: kept, logged,
// and turned into the prompt's end (stream idle, repeated upstream errors) or a
// non-terminal "error" message. finishPrompt(promptID, error) completes the prompt.
void handlePersistentStderrLine(session::ClaudeSession& s, uint64_t processGeneration, const std::string& line,
                                const std::function<void(uint64_t promptID, const base::Error&)>& finishPrompt);
// One replay of the prompt on a fresh conversation, for a conversation failure of a
// child that did no work. Not handled: the caller goes on with its own error.
SessionRecovery tryRecoverPersistentSessionFailure(session::ClaudeSession& s, const std::string& prompt,
                                                   const std::vector<desktopwire::PromptImage>& images,
                                                   const std::string& mcpConfigPath,
                                                   const session::StreamCallback& callback, const std::string& model,
                                                   const std::string& reasoningLevel, const base::Error& runError);

// Removes the user's MCP secret values from a standard-error line before it is logged or
// kept. The extensions subsystem installs it; until then lines pass unchanged.
void setUserMCPSecretRedactor(std::function<std::string(const std::string&)> fn);
std::string redactUserMCPSecrets(const std::string& text);

}  // namespace kavrino::claude
