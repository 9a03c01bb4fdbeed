// One Codex turn: one attempt of a desktop prompt on the chat's warm app-server. It makes
// sure the app-server runs, sets up the chat's thread (the parked prewarm thread, a
// resumed one, or a fresh one with the conversation rebuilt), refuses a Studio turn
// whose product tools are not there, starts the turn and follows the app-server's
// notifications until the turn ends, turning items into hints and answers for the
// desktop. A turn that ends well sends "done"; every other end is the returned error.
//
// Threading: runs on the prompt's task; the client's reader fills the queue it reads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/desktopwire/messages.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

struct codexTurnOptions {
  std::string mcpConfigPath;  // empty: no MCP readiness gate
  std::string model;
  std::string reasoningLevel;
  std::string serviceTier;
  std::string routePriority;
  std::string billingTurnID;
  session::StreamCallback onMessage;
  bool firstAttempt = false;       // gates the opening "Thinking" hint
  bool allowContinuations = false;
};

// The end of a turn whose engine went silent past its budget.
extern const char* const kCodexStreamSilenceText;
// The end of a turn that gave the user nothing.
extern const char* const kCodexNoAssistantText;
// The end of a turn whose app-server exited or whose output could not be read.
extern const char* const kCodexEngineEndedText;
inline constexpr std::string_view kCodexEngineEndedKind = "codex_engine_ended";
// The kind of a turn error that is the AI gateway's own refusal text.
inline constexpr std::string_view kCodexGatewayRefusalKind = "codex_gateway_refusal";
// kCodexEngineEndedText; the cause goes to the log only.
base::Error codexEngineEndedError(const base::Error& cause);
// The text of an engine error notification's additional details; "" when none.
std::string codexNotificationErrorDetails(const base::Json& params);
// The final text of a turn ended because its patches kept being refused.
extern const char* const kCodexApplyPatchThrashStopText;

// The error of a user stop or kill seen by the turn.
const base::Error& errCodexPromptInterrupted();
// The kind of an error that ended a turn after an answer had reached the user; its text
// is its cause's.
inline constexpr const char* kCodexPartialResponseKind = "codex_partial_response";
base::Error codexPartialResponseError(base::Error cause);

base::Status runCodexPromptOnce(session::ClaudeSession& s, const std::string& prompt, const std::string& userText,
                                const std::vector<desktopwire::PromptImage>& images, bool credits,
                                codexTurnOptions options);

// The MCP servers a turn needs: the client's product server name (else "kavrino") and,
// in credits mode, the harness.
std::vector<std::string> codexRequiredMCPServers(const std::string& kavrinoServerName, bool credits);
// "%s are not available %s; refusing to send %s: %w".
base::Error codexMCPReadinessRefusal(const std::string& server, bool afterRestart, const base::Error& cause);
// 90 s plus 20 s per MiB of rollout, at most 300 s.
std::chrono::nanoseconds codexResumeBudget(int64_t rolloutBytes);

}  // namespace kavrino::codex
