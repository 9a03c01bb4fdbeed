// CodexState: what a chat keeps for the Codex engine: its thread and the thread's billing
// mode, the rollout path, the turn flags, the app-server client and its launch settings,
// the turn proxy, the turn-end save, the prewarmed thread and the MCP start-up notices.
// Held by ClaudeSession (session/session.h), whose header states the threading rule and
// the lock order; "mu" below is the session's lock, and the operations on this state are
// the session's methods (session/codex_accessors.cpp, codex_slot.cpp, turn_end_save.cpp).
// The Codex engine's driving code lives in codex/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "session/engine_client.h"
#include "session/session_members.h"

namespace kavrino::session {

struct CodexState {
  // ===== Locks =====
  std::mutex codexTurnProxyEnsureMu;  // serialises creation of the Codex turn proxy

  // ===== Codex thread and turn =====
  // The three thread fields are guarded by mu: the Codex turn writes them and session
  // preparation for the next prompt reads them.
  std::string codexThreadID;              // guarded by mu
  bool codexThreadModeKnown = false;      // guarded by mu
  bool codexThreadUseKavrinoCredits = false;  // guarded by mu
  std::string codexModel;                 // set-before-turn
  bool strictCodexRewindResume = false;   // guarded by mu
  bool codexImmediateStopSent = false;    // guarded by mu
  bool codexTurnEmittedOutput = false;    // guarded by mu
  bool codexTurnMadeProgress = false;     // guarded by mu
  SteadyTime codexUserTurnStartedAt{};    // guarded by mu
  std::chrono::system_clock::time_point codexUserTurnStartedWall{};  // guarded by mu
  std::string codexSubagentBillingTurnID;  // guarded by mu
  bool codexParentTurnEnded = false;      // guarded by mu
  std::shared_ptr<codex::supervision::codexSpendCheckpoint> codexSpendCheckpoint;  // guarded by mu
  std::shared_ptr<codex::codexTurnTimeline> codexTurnTimeline;  // guarded by mu
  bool codexAgentTextStream = false;      // guarded by mu
  firstOutputSwitchSnapshot codexFirstOutputSwitch;  // guarded by mu
  std::string codexRolloutPathThread;     // guarded by mu
  std::string codexRolloutPath;           // guarded by mu
  bool codexPreDispatchRestartSpent = false;  // guarded by mu

  // ===== Restored context =====
  int compactedFlatUserTurns = 0;   // the Codex turn only

  // ===== Codex persistent client =====
  CodexEngineClientPtr codexClient;       // guarded by mu
  bool codexPersistentRunning = false;    // guarded by mu
  std::string codexPersistentApiKey;      // guarded by mu
  std::string codexPersistentMCPPath;     // guarded by mu
  std::function<void()> codexPersistentMCPRelease;  // guarded by mu
  bool codexPersistentUseKavrinoCredits = false;    // guarded by mu
  std::string codexPersistentCreditRoutePriority;   // guarded by mu
  std::string codexPersistentBillingTurnID;         // guarded by mu
  std::string codexPersistentProviderBaseURL;       // guarded by mu
  std::function<void()> codexPersistentCleanup;     // guarded by mu
  bool codexPersistentCodeModeDisabled = false;     // guarded by mu
  uint64_t codexPersistentPairGeneration = 0;       // guarded by mu
  std::string codexPersistentMCPPlanFingerprint;    // guarded by mu
  codexConfigStat codexPersistentCodexConfigStat;   // guarded by mu
  std::string codexPersistentCodexHome;             // guarded by mu
  bool codexConfigNoticeSent = false;               // guarded by mu
  std::shared_ptr<runtimes::codexConfigVerdict> codexLaunchVerdict;  // guarded by mu
  uint64_t codexLifecycleGen = 0;                   // guarded by mu

  // ===== Codex turn proxy =====
  std::shared_ptr<codex::codexTurnProxy> codexTurnProxy;  // guarded by mu
  uint64_t codexTurnProxyOpens = 0;                   // guarded by mu
  uint64_t codexTurnProxyServeFailures = 0;           // guarded by mu
  uint64_t codexPersistentTurnProxyOpens = 0;         // guarded by mu
  uint64_t codexPersistentTurnProxyServeFailures = 0;  // guarded by mu

  // ===== Codex turn-end save =====
  int codexTurnEndSaveState = 0;                      // guarded by mu
  std::chrono::nanoseconds codexTurnSaveSpent{0};     // guarded by mu
  uint64_t codexTurnGen = 0;                          // guarded by mu
  // Room for one item; created on first use; admits one turn-end save at a time.
  std::shared_ptr<base::Channel<bool>> codexTurnEndSaveSlot;  // guarded by mu
  std::map<std::string, std::string> codexTurnEndSavePaths;  // guarded by mu
  bool codexTurnEndSnapshotRunning = false;           // guarded by mu
  uint64_t codexTurnEndFrame = 0;                     // guarded by mu

  // ===== Codex prewarm =====
  Signal codexPrewarmDone;                            // guarded by mu; present while a prewarm runs
  bool codexThreadPrewarmed = false;                  // guarded by mu
  CodexEngineClientPtr codexPrewarmedThreadClient;  // guarded by mu
  std::string codexPrewarmedThreadModel;              // guarded by mu
  std::string codexPrewarmedThreadServiceTier;        // guarded by mu
  std::string codexPrewarmedThreadSkillsFingerprint;  // guarded by mu
  std::shared_ptr<extensions::userSkillSet> codexPrewarmedThreadSkillSet;  // guarded by mu
  uint64_t codexPrewarmGen = 0;                       // guarded by mu

  // ===== MCP start-up notices =====
  std::map<std::string, bool> mcpStartupNoticesSent;  // guarded by mu
  std::vector<codexMCPStartupFailure> mcpStartupPending;  // guarded by mu
};

}  // namespace kavrino::session
