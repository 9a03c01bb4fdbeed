// Completing an incomplete managed Codex runtime (an executable present, but no host, an
// unlisted host asset, a pair from two releases or an install marker): briefly and
// synchronously just before a launch, through the install coordinator, and otherwise in
// the background by the daily upgrade's rules. A failed pre-launch repair pauses these
// repairs for 15 minutes; launches then go ahead with code mode off.
#pragma once

#include <string>

namespace kavrino::runtimes {

// Blocks until the repair ends or 3 minutes pass. Only for the managed executable; a
// missing or empty one, or KAVRINO_DISABLE_AUTO_UPGRADE=1, does nothing.
void repairManagedCodexRuntimeBeforeLaunch(const std::string& path);
// Meant for a task of its own: asks the daily upgrade for a run when the managed runtime
// is incomplete.
void startCodexRuntimeRepairIfIncomplete();
// Forgets a failed attempt's pause (tests).
void resetCodexLaunchRepairForTesting();

}  // namespace kavrino::runtimes
