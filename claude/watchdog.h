// Dead air: a persistent Claude child that stops printing in the middle of a turn. The
// session keeps the time of the child's last output line and the tool uses still open;
// the turn runner asks at every tick whether the silence outlasted its budget and then
// ends the wedged turn so that the chat accepts the next prompt. Also the cached lookup
// of the Claude Code version that process start uses to choose launch arguments.
//
// The ClaudeSession methods of this topic are declared in session.h and defined in
// watchdog.cpp; their fields are guarded by persistentCompletionMu.
#pragma once

#include <chrono>
#include <functional>
#include <string>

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

}  // namespace kavrino::claude
