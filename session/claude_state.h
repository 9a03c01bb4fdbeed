// ClaudeState: what a chat keeps for the Claude engine: its one-shot and persistent
// Claude Code children, the callback and completion of the persistent turn, the Claude
// conversation and its resume point, transcript checks, the agent's project file writes,
// its sub-agents and native plan mode. Held by ClaudeSession (session/session.h), whose
// header states the threading rule and the lock order; "mu" below is the session's lock.
// The Claude engine's driving code lives in claude/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "session/session_members.h"

namespace kavrino::session {

// The persistent child's last standard-error lines that are kept for error texts.
inline constexpr size_t kPersistentStderrLineLimit = 20;
// The third upstream error without output in between ends the turn.
inline constexpr int kFatalAPIErrorTurnLimit = 3;

struct ClaudeState {
  // ===== Locks (see the lock order in session/session.h) =====
  std::mutex callbackMu;
  std::mutex stdinMu;
  std::mutex persistentLifecycleMu;
  std::mutex persistentStderrMu;
  std::mutex persistentCompletionMu;
  std::mutex planModeMu;

  // ===== One-shot Claude process =====
  std::shared_ptr<base::Process> cmd;  // guarded by mu
  bool running = false;                // guarded by mu

  // ===== Persistent Claude process =====
  std::shared_ptr<base::Process> persistentCmd;  // guarded by mu
  int persistentStdin = -1;                      // guarded by stdinMu; write end of its input pipe
  bool persistentRunning = false;                // guarded by mu
  bool needsRestart = false;                     // guarded by mu
  uint64_t persistentProcessGeneration = 0;      // guarded by mu
  std::string persistentModel;                   // guarded by persistentLifecycleMu
  std::string persistentApiKey;                  // guarded by persistentLifecycleMu
  bool persistentClaudeAPIProxy = false;         // guarded by persistentLifecycleMu
  std::string persistentPrompt;                  // guarded by persistentLifecycleMu
  std::string persistentSkillsFingerprint;       // guarded by persistentLifecycleMu
  std::string persistentReasoningLevel;          // guarded by persistentLifecycleMu
  std::string persistentMCPPath;                 // guarded by persistentLifecycleMu
  std::function<void()> persistentMCPRelease;    // guarded by persistentLifecycleMu
  std::string systemPromptFile;                  // guarded by persistentLifecycleMu
  std::vector<std::string> persistentStderrLines;  // guarded by persistentStderrMu
  std::string persistentExitStatus;              // guarded by persistentStderrMu

  // ===== Turn callback and completion of the persistent turn =====
  StreamCallback currentCallback;                // guarded by callbackMu
  uint64_t currentCallbackProcessGeneration = 0;  // guarded by callbackMu
  std::string currentPromptModel;                // guarded by callbackMu
  uint64_t currentPromptID = 0;                  // guarded by callbackMu
  // Room for one completion token; made fresh for each persistent prompt.
  std::shared_ptr<base::Channel<bool>> promptDone;  // guarded by mu
  uint64_t persistentEventSeq = 0;               // guarded by persistentCompletionMu
  bool persistentWorkEventSinceLaunch = false;   // guarded by persistentCompletionMu
  uint64_t persistentCompletedID = 0;            // guarded by persistentCompletionMu
  bool persistentSteered = false;                // guarded by persistentCompletionMu
  std::optional<base::Error> promptTerminalErr;  // guarded by persistentCompletionMu
  std::set<std::string> persistentActiveTaskIDs;  // guarded by persistentCompletionMu
  SteadyTime persistentLastStreamActivity{};     // guarded by persistentCompletionMu
  std::set<std::string> persistentOpenToolUseIDs;  // guarded by persistentCompletionMu
  int persistentFatalAPIErrorCount = 0;          // guarded by persistentCompletionMu
  uint64_t persistentFatalAPIErrorPromptID = 0;  // guarded by persistentCompletionMu
  uint64_t persistentFatalAPIErrorSeq = 0;       // guarded by persistentCompletionMu
  std::set<std::string> persistentResolvedTaskIDs;  // guarded by persistentCompletionMu
  uint64_t persistentEmptyResultSkipPromptID = 0;   // guarded by persistentCompletionMu
  std::set<std::string> persistentPendingBackgroundIDs;  // guarded by persistentCompletionMu
  std::shared_ptr<deferredPersistentCompletion> persistentBackgroundDefer;  // guarded by persistentCompletionMu
  std::map<std::string, std::string> persistentBackgroundHintByID;  // guarded by persistentCompletionMu
  std::set<std::string> persistentConfirmedBackgroundIDs;  // guarded by persistentCompletionMu
  backgroundReleaseState backgroundRelease;      // own lock

  // ===== Claude conversation, resume and rewind =====
  std::string claudeSession;        // set-before-turn; otherwise guarded by mu
  bool resumeFailedWithoutWork = false;     // guarded by mu
  std::string lastFreshResetSessionID;      // guarded by mu
  std::string lastEventUUID;        // guarded by mu
  std::string resumeSessionAt;      // set-before-turn; cleared once used

  // ===== Transcript checks =====
  bool transcriptPersistChecked = false;  // guarded by mu
  bool transcriptWarningSent = false;     // guarded by mu

  // ===== Project file writes and sub-agents =====
  std::shared_ptr<FileSyncDiffTracker> diffTracker;  // own lock
  claudeSubagentRegistry claudeSubagents;            // own lock

  // ===== Plan mode and ask-user =====
  std::set<std::string> seenInteractiveToolUses;  // guarded by planModeMu
  std::string pendingPlanModeToolName;            // guarded by planModeMu
  std::string pendingPlanModeToolUseID;           // guarded by planModeMu
  std::set<std::string> pendingAskQuestionUses;   // guarded by planModeMu
  std::set<std::string> answeredAskQuestionUses;  // guarded by planModeMu
  std::vector<nativePlanTask> nativePlanTasks;    // guarded by planModeMu
  std::set<std::string> nativePlanToolUseIDs;     // guarded by planModeMu
  bool nativePlanFlushed = false;                 // guarded by planModeMu
};

}  // namespace kavrino::session
