// What the desktop's turn controls (stop, steering) need of the Codex engine. The engine
// is built above this module and fills these at start-up; until then a stop tears down
// nothing Codex-specific and a Codex steer fails with a clear error.
//
// Set the hooks before the first connection; they are read without a lock.
#pragma once

#include <chrono>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::desktop {

// The notice a user stop of a Codex turn reports when the turn's script edits could
// not be checked or did not reach Studio.
struct CodexScriptSaveNotice {
  std::string kind;     // "state" of the message content
  std::string text;
  base::Json scripts;   // the script details, passed through
};

struct CodexTurnHooks {
  // Stops the session's Codex engine with the reason "stop_with_running_agents".
  // Default: nothing (the dock's running Codex agents are still marked stopped).
  std::function<void(session::ClaudeSession&)> stopCodexEngine;
  // Claims the stop report of the turn and scans its script edits. Default: no notice.
  std::function<std::optional<CodexScriptSaveNotice>(session::ClaudeSession&)> codexStopSaveNotice;
  // Adds the user's input to the running Codex turn. Default: "Codex steering is not
  // available in this build".
  std::function<base::Status(session::ClaudeSession&, const std::string& text,
                             const std::vector<desktopwire::PromptImage>& images)>
      SteerCodexPrompt;
  // How long a write has been holding the chat's Codex engine input; zero when none.
  // Default: zero (steers are never refused for it).
  std::function<std::chrono::nanoseconds(session::ClaudeSession&)> codexInputHeldFor;
};

// Every member is set (to its default when nobody set it).
CodexTurnHooks& codexTurnHooks();
void resetCodexTurnHooksForTesting();

// A user stop while the chat runs no turn but Codex sub-agents still do: the engine
// stops and the dock shows those agents stopped.
void stopCodexEngineForStop(session::ClaudeSession& s);

// Hands a "script_save_notice" message ({"state","text","scripts"} as its content) to
// send; nothing for a blank text.
void emitCodexScriptSaveNotice(const std::function<void(desktopwire::StreamMessage)>& send, const std::string& kind,
                               const std::string& text, const base::Json& scripts);

// The Codex turn a steer was meant for has already ended; the steer is not retried.
const base::Error& errSteerTurnAlreadyFinished();

}  // namespace kavrino::desktop
