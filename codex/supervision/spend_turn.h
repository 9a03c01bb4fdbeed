// The spend checkpoint inside a Codex turn: which items count as changes, what the
// checkpoint tells the model (the steer), the user (the "spend_checkpoint" message), the
// product's service (the analytics event) and the log, and the evaluation step the turn
// loop runs after every completed parent item and on every tick.
//
// Threading: the step runs on the turn loop's task; the steer is sent on a task of its
// own that owns copies of what it uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "codex/supervision/engine.h"
#include "codex/supervision/spend_checkpoint.h"
#include "session/session_members.h"

namespace kavrino::codex::supervision {

// Items that change the game: file and script changes, and the mutation tools.
bool codexSpendCheckpointItemIsChange(const base::Json& item);
// The same judged by kind and tool alone, for an item that has only started.
bool codexSpendCheckpointItemIsMutationTool(const base::Json& item);
bool codexItemIsContextCompaction(const base::Json& item);

std::string codexSpendCheckpointCreditsText(double credits);
std::string codexSpendCheckpointSteerText(const codexSpendCheckpointSnapshot& s);
// phase: "steered" or "stopped"
desktopwire::StreamMessage codexSpendCheckpointStreamMessage(const std::string& phase,
                                                            const codexSpendCheckpointSnapshot& s);
base::Json codexSpendCheckpointAnalyticsPayload(const codexSpendCheckpoint& cp, const std::string& reason,
                                                const codexSpendCheckpointSnapshot& s);
std::string codexSpendCheckpointLogLine(const codexSpendCheckpoint& cp, const std::string& reason,
                                        const codexSpendCheckpointSnapshot& s);
// Writes the log line and posts the analytics event with the checkpoint's key.
void reportCodexSpendCheckpoint(const codexSpendCheckpoint& cp, const std::string& reason,
                                const codexSpendCheckpointSnapshot& s);

inline constexpr std::string_view kCodexSpendCheckpointStopText =
    "I stopped here because this turn kept going for a while without changing anything in your game. Tell me how "
    "you'd like to continue.";

// Steers the expected turn with the checkpoint's text (20 s). Replaceable in tests.
extern std::function<base::Status(const codexSupervisedEnginePtr& engine, const std::string& thread,
                                  const std::string& turn, const std::string& text)>
    codexSpendSteerSender;

// What the step needs of the turn.
struct codexSpendStep {
  std::shared_ptr<codexSpendCheckpoint> checkpoint;
  session::StreamCallback emit;
  codexSupervisedEnginePtr engine;
  std::string thread, turn;  // the active parent turn
  int assistantTexts = 0;    // shown so far
  int* textsAtFire = nullptr;
  std::function<void(const std::string&)> showText;
  // Interrupts the running turn (1.5 s) and marks the parent turn ended.
  std::function<void()> interrupt;
};
// True when the checkpoint stopped the attempt.
bool runCodexSpendCheckpointStep(const codexSpendStep& step);

}  // namespace kavrino::codex::supervision
