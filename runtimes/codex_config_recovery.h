// One chat's recovery from a broken user config.toml. A credits chat restarts its
// app-server in a recovery home, sets its thread up again there and tells the user once;
// an own-key chat ends its turn with a text that says what is wrong and how to fix it.
// Each outcome and class is reported to the service once per process.
//
// Threading: runs on the turn's task of the session concerned. The session's fields are
// read and written under its mu, which is released before any file work, diagnosis,
// restart or callback.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "runtimes/codex_config_diagnosis.h"
#include "runtimes/codex_launch_steps.h"
#include "session/session.h"

namespace kavrino::runtimes {

// The kind of the resume step's refusal (its text is the engine's error); the verdict it
// was made under is the current one.
inline constexpr std::string_view kCodexConfigRefusedKind = "codex_config_refused";
// The kind of the own-key error whose text is codexConfigBYOKMessage.
inline constexpr std::string_view kCodexConfigBYOKKind = "codex_config_unreadable";

// The refusal to hand back from a failed resume, or nullopt when recovery has nothing to
// say (not a configuration error, already in a recovery home, no Codex, not confirmed).
std::optional<base::Error> codexConfigRefusal(session::ClaudeSession& s, const base::Error& err);

struct CodexThreadSetup {
  session::CodexEngineClientPtr client;
  base::Json threadResponse;
  std::string prompt;
};
// The engine's thread set-up, run again on the restarted client with the same thread.
using CodexThreadSetupStep =
    std::function<base::Result<CodexThreadSetup>(const session::CodexEngineClientPtr& client, const std::string& threadID)>;

struct CodexConfigRecoveryResult {
  bool handled = false;
  session::CodexEngineClientPtr client;  // none for an own-key refusal
  std::string launchSummary;
  std::string mcpHealthLogPath;
  base::Json threadResponse;
  std::string prompt;
  std::optional<base::Error> error;
};
CodexConfigRecoveryResult recoverFromCodexUserConfigFailure(session::ClaudeSession& s, const base::Error& err,
                                                            const CodexThreadSetupStep& setup,
                                                            const std::string& threadID,
                                                            const std::string& mcpConfigPath, bool credits,
                                                            const std::string& routePriority,
                                                            const std::string& billingTurnID,
                                                            const session::StreamCallback& onMessage);
// Reports the launch's recovery and sends the chat its notice once.
void noteCodexConfigRecoveryForTurn(session::ClaudeSession& s, const session::StreamCallback& onMessage, bool credits);

bool isCodexThreadActiveWriterError(const base::Error* err);
void reportCodexConfigRecovery(const std::string& apiKey, bool credits, const codexConfigVerdictPtr& v);
// The event's JSON body.
base::Json codexConfigRecoveryEventBody(bool credits, const codexConfigVerdict& v);
std::string codexConfigFileName();
std::string codexConfigCreditsNotice(const codexConfigVerdict* v);
std::string codexConfigBYOKMessage(const codexConfigVerdict* v);
// The Codex executable, or empty when none is found.
std::string codexBinaryForConfigCheck();

// Replaces the event poster (tests); nullptr restores the POST.
void setCodexConfigEventPosterForTesting(std::function<void(const std::string& apiKey, const std::string& body)> fn);

}  // namespace kavrino::runtimes
