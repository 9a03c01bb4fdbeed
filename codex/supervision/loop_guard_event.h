// What the user and the product service learn when the degeneration guard judges a Codex
// turn stuck: the stop text, the "loop_guard" analytics event, and the tool class both
// use to say what the model kept repeating. Pure apart from the event poster.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "codex/supervision/degeneration_guard.h"

namespace kavrino::codex::supervision {

bool codexIsLunaModel(std::string_view model);
// "shell_run_30", "noop_shell_12", "single_repeat", "short_cycle" or empty.
std::string codexLoopGuardCase(const codexDegenerationVerdict& verdict);
std::string codexLoopToolClass(std::string_view fingerprint);
std::string codexLoopShellClass(std::string_view command);
std::string codexLoopShellCommandFromArgs(std::string_view argumentsJSON);
// The command after -lc/-c/-command with shell operators blanked, as single-spaced words.
std::string codexNormalizeCommandKeepPipes(std::string_view command);
bool codexMirrorSearchCommand(std::string_view word);

std::string codexDegenerationStopMessageFor(std::string_view model, bool useCredits,
                                            const codexDegenerationVerdict& verdict);

// False when KAVRINO_HELPER_LOOP_GUARD_EVENTS is "0", "no", "off" or "false" (any case,
// trimmed).
bool codexLoopGuardEventsEnabled();
base::Json codexLoopGuardEventPayload(std::string_view chatID, std::string_view turnID, std::string_view model,
                                      std::string_view reason, bool useCredits, const codexDegenerationVerdict& verdict);

// Sends the event (in the background, through codexLoopGuardEventPoster) only for a
// credits turn of a Luna model with events enabled and a billing turn id.
void postCodexLoopGuardEvent(std::string_view chatID, const std::string& apiKey, std::string_view reason,
                             std::string_view turnID, std::string_view model, bool useCredits,
                             const codexDegenerationVerdict& verdict);
// Defaults to codexAnalyticsEventPoster.
extern std::function<void(const std::string& apiKey, const base::Json& event)> codexLoopGuardEventPoster;

}  // namespace kavrino::codex::supervision
