// Dead air: a persistent Claude child that stops printing in the middle of a turn. The
// session keeps the time of the child's last output line and the tool uses still open;
// the turn runner asks at every tick whether the silence outlasted its budget and then
// ends the wedged turn so that the chat accepts the next prompt. Also the cached lookup
// of the Claude Code version that process start uses to choose launch arguments.
//
// The activity time and the open tool uses are the session's (session/claude_bookkeeping.cpp),
// guarded by persistentCompletionMu.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

inline constexpr std::chrono::seconds kClaudeStreamSilenceBudget{720};
// A tool may legitimately run quietly for a while.
inline constexpr std::chrono::seconds kClaudeStreamSilenceBudgetOpenTools{900};
inline constexpr std::chrono::seconds kPersistentWatchdogInterval{15};

struct SilenceVerdict {
  std::chrono::seconds budget{0};
  bool expired = false;
};
// Pure test. Awaiting the user never expires (budget 0); a zero time never expires; a
// silence of exactly the budget has expired.
SilenceVerdict claudeStreamSilenceExpired(std::chrono::steady_clock::time_point lastActivity,
                                          std::chrono::steady_clock::time_point now, int openToolUses,
                                          bool awaitingUser);

// The Claude Code version of an executable: the managed install's version when the path is
// the managed install, else the probe's answer, probed once per path for the life of the
// process (an empty answer is cached too). Concurrent first calls share one probe.
std::string claudeCLIVersionForLaunch(const std::string& executablePath);

// Runs `<executable> --version` and answers the version word, or empty. The process driver
// installs it at start-up; until then no version is known (empty).
void setClaudeCLIVersionProbe(std::function<std::string(const std::string& executablePath)> probe);
// The managed install's version when the path is that install, else empty. The runtimes
// subsystem installs it; until then no install is managed (empty).
void setManagedClaudeVersionForLaunch(std::function<std::string(const std::string& executablePath)> fn);

// What the turn gates need of plan mode and ask-user tracking. The feed installs these at
// start-up; until then plan mode is off and nothing is awaited.
struct PlanModeHooks {
  std::function<bool()> isPlanModeEnabled;
  std::function<bool(session::ClaudeSession&)> isAwaitingAskUserAnswer;
  std::function<std::string(session::ClaudeSession&)> getPendingPlanModeToolUseID;
  std::function<void(session::ClaudeSession&)> resetInteractiveToolTracking;
};
void setPlanModeHooks(PlanModeHooks hooks);
// The hooks in force (members unset until the feed installs them).
PlanModeHooks planModeHooks();

// Only with plan mode on: an ask-user answer or a plan decision is outstanding.
bool isPersistentTurnAwaitingUser(session::ClaudeSession& s);
// Detaches the callback, completes the prompt, clears the gating state, kills the
// child and marks the session for a restart; the conversation stays.
void endWedgedPersistentTurn(session::ClaudeSession& s, uint64_t promptID, const std::string& reason);
// One tick of the turn runner's watchdog: the dead-air error (after ending the wedged
// turn) when the silence budget ran out at tick, else nothing.
std::optional<base::Error> checkPersistentDeadAir(session::ClaudeSession& s, uint64_t promptID,
                                                  std::chrono::steady_clock::time_point tick);

}  // namespace kavrino::claude
