/*
 * Defines the default sender of the repeat nudge and the note it is meant to carry.
 */
#include "codex/supervision/engine.h"

namespace kavrino::codex::supervision {

using namespace std::chrono_literals;

// A global std::function is filled during dynamic initialisation, so static initialisers in other
// source files must not call it.
std::function<base::Status(const codexSupervisedEnginePtr&, const std::string&, const std::string&,
                           const std::string&)>
    codexRepeatNudgeSteerSender = [](const codexSupervisedEnginePtr& engine, const std::string& thread,
                                     const std::string& turn, const std::string& text) -> base::Status {
  if (!engine) return base::fail(kCodexTurnChangedSteerDropped);
  // Passing the expected turn keeps the note from landing in a later turn of the same thread.
  return engine->steerExpectedTurn(thread, turn, text, 20s);
};

const char* const kCodexRepeatNudgeText =
    "[Kavrino system note, not from the user] You already ran this exact tool call several times and got the same "
    "result each time; that result is shown above. Do not run it again. Use the earlier result and move on to the "
    "next real step with the Studio tools, or answer the user if the task is done. Do not mention this note.";

}  // namespace kavrino::codex::supervision
