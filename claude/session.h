// ClaudeSession: the per-chat agent session of both engines. It holds the chat's
// settings, the agent processes, the per-turn callback and completion state, the two
// turn signals by which a stop or a kill reaches waiting code, history, sub-agent and
// plan-mode state and the Codex engine's state.
//
// Ownership: always held by std::shared_ptr. The session registry holds one per chat;
// every task that works on a session (a turn, a child reader, a kill after eviction)
// holds its own shared_ptr, so a session outlives its registry entry while work on it
// ends.
//
// Threading: one record is shared by the connection task, the turn task, child reader
// tasks, the steering worker and the registry. Every field names its lock.
// "set-before-turn" fields are written under mu by session preparation while the chat
// runs no turn; the turn task then reads them without a lock, every other task under mu.
//
// Lock order: persistentLifecycleMu before mu, stdinMu and persistentCompletionMu;
// mu before signalMu and latencyTraceMu; callbackMu may be held while
// persistentCompletionMu is taken. signalMu and latencyTraceMu are innermost. No lock is
// re-entrant: no method that takes mu may be called while mu is held. No stream message
// is sent while a session lock is held.
#pragma once

#include <chrono>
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
#include "claude/engine_stop.h"
#include "claude/errors.h"
#include "claude/session_members.h"
#include "claude/transcript.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::claude {

using SteadyTime = std::chrono::steady_clock::time_point;
using Signal = std::shared_ptr<base::OneShotEvent>;

struct IdleCheck {
  std::chrono::nanoseconds idle{0};
  bool evict = false;
};

class ClaudeSession : public std::enable_shared_from_this<ClaudeSession> {
 public:
  // Use NewClaudeSession.
  ClaudeSession() = default;
  ClaudeSession(const ClaudeSession&) = delete;
  ClaudeSession& operator=(const ClaudeSession&) = delete;

  // --- Turn signals. Each takes signalMu only, for its whole duration.

  // The current kill signal, created first when absent. Waiters take it once, then wait
  // on it or poll it.
  Signal killedChan();
  bool isKilled();
  // Fire the signal (creating it when absent); true for the call that fired it.
  bool signalKilled();
  bool signalInterrupted();
  // Replace each signal that is absent or has fired; an unfired signal stays in place,
  // so a re-arm never hides a stop that nobody has seen yet.
  void resetTurnSignals();
  // The start of a turn, called once by the turn's owner before the turn's task runs
  // (never by the engines, so a kill that lands anywhere inside the turn stays seen until
  // the turn ends): re-arms both signals, except the kill of a retired session.
  void beginTurn();
  // The session left the registry (deleted, evicted, its desktop gone, shutdown): the kill
  // signal fires and no later turn re-arms it, so nothing is ever started for it again.
  void retire();
  bool isRetired();
  void resetKilledSignal();
  // True once per user stop: when the user-stop signal has fired it is replaced by a
  // fresh one.
  bool consumeInterrupted();

  // --- Auto-playtest preference.
  void RememberAutoPlaytestPreference(bool value);
  // The remembered choice, else on for own-key turns and off for credits turns.
  bool EffectiveAutoPlaytestPreference(bool creditsMode);

  // --- The latency trace of the request the session serves; each takes latencyTraceMu only.
  void setActiveLatencyTrace(std::shared_ptr<desktopwire::requestLatencyTrace> trace);
  // Empties the slot only when it still holds this trace, so a turn that ends late never
  // removes the trace of a newer request.
  void clearActiveLatencyTrace(const std::shared_ptr<desktopwire::requestLatencyTrace>& trace);
  std::shared_ptr<desktopwire::requestLatencyTrace> getActiveLatencyTrace();

  // --- Tear-down. Fires killed, advances codexLifecycleGen (a prewarm begun before is
  // not published) and ends the session's processes through the process teardown.
  void killProcesses(bool keepMCPConfigs);

  // --- State accessors.
  void SetMessageIndex(int64_t index);
  int64_t GetMessageIndex();
  void SetSkillSet(std::shared_ptr<extensions::userSkillSet> set);
  std::shared_ptr<extensions::userSkillSet> SkillSet();
  // Stores the set only when none is stored; returns the stored one.
  std::shared_ptr<extensions::userSkillSet> fillSkillSetIfEmpty(std::shared_ptr<extensions::userSkillSet> set);
  bool IsPersistentRunning();
  // The persistent child or the one-shot child.
  bool IsProcessRunning();
  std::string GetPersistentMCPPath();
  bool IsCodexPersistentRunning();
  std::string GetCodexPersistentAPIKey();
  std::string GetCodexPersistentMCPPath();
  std::string GetCodexPersistentBillingTurnID();
  void SetCodexImmediateStopSent(bool sent);
  // Returns the mark and clears it.
  bool ConsumeCodexImmediateStopSent();
  void SetCodexTurnEmittedOutput(bool v);
  bool GetCodexTurnEmittedOutput();
  void SetCodexTurnMadeProgress(bool v);
  bool GetCodexTurnMadeProgress();
  void SetCodexUserTurnStartedAt(SteadyTime t);
  SteadyTime GetCodexUserTurnStartedAt();
  void SetStrictCodexRewindResume(bool strict);
  // Stores the id trimmed; an empty id also forgets the thread's billing mode.
  void SetCodexThreadID(const std::string& id);
  // Records the billing mode of the current thread; nothing without a thread.
  void MarkCodexThreadKavrinoCreditsMode(bool credits);
  // Why the stored Codex thread cannot serve a request of this billing mode; empty when
  // it can (or when there is no thread).
  std::string CodexThreadModeResetReason(bool credits);

  // --- Codex turn-end save state (under mu; each method short, never waits holding it).
  // The wall-clock start of the user turn, set beside the steady one: edits are compared
  // with file modification times.
  void SetCodexUserTurnStartedWall(std::chrono::system_clock::time_point t);
  // The user turn's wall-clock start minus 2 s; the zero time when none is recorded.
  std::chrono::system_clock::time_point codexTurnEditedSince();
  // A new user prompt: a new generation, state idle, no save time spent.
  void resetCodexTurnEndSave();
  uint64_t codexTurnGeneration();
  // The start of every run of a turn: the frame advances; a reported state re-opens.
  void startCodexTurnEndSaveFrame();
  uint64_t codexTurnEndFrameID();
  // Operations naming an older generation change nothing.
  bool beginCodexTurnEndFlushForTurn(uint64_t generation);
  void releaseCodexTurnEndFlushForTurn(uint64_t generation);
  void releaseCodexTurnEndFlush();
  void finishCodexTurnEndReportForTurn(uint64_t generation, uint64_t frame);
  bool claimCodexStopSaveReport();
  int codexTurnEndSaveStateForTesting();
  // The budget all turn-end saves of a user turn share, less what they spent; zero or
  // negative once used up, 0 for an older generation.
  std::chrono::nanoseconds codexTurnSaveTimeLeftForTurn(uint64_t generation);
  void addCodexTurnSaveSpentForTurn(uint64_t generation, std::chrono::nanoseconds spent);
  // Marks (Studio path, edited text) pairs as being sent by a save. The handle removes
  // each mark that still holds its text when it is released or destroyed.
  codexInFlightRelease markCodexTurnEndSaveInFlight(const std::vector<codexInFlightEdit>& edits);
  // For each pair, whether a save is sending exactly that text for that path.
  std::vector<bool> codexTurnEndSaveInFlight(const std::vector<codexInFlightEdit>& edits);
  // The save slot (a one-token queue, created on first use) and the snapshot flag: one
  // turn-end save and one turn-end snapshot per chat at a time.
  std::shared_ptr<base::Channel<bool>> turnEndSaveSlot();
  bool tryStartCodexTurnEndSnapshot();
  void finishCodexTurnEndSnapshot();

  // --- Codex turn flags (under mu).
  // A blank id does nothing.
  void markCodexBillingTurnSpawnedSubagents(const std::string& turnID);
  bool codexBillingTurnSpawnedSubagents(const std::string& turnID);
  // Once the parent turn has ended, steering is refused.
  void setCodexParentTurnEnded(bool ended);
  bool codexParentTurnHasEnded();

  // --- Codex thread prewarm (under mu). A skill set taken out of the slot is returned
  // for the caller to unpin once mu is released.
  // Starts a prewarm unless one is in flight or the app-server runs.
  bool BeginCodexPrewarm();
  void FinishCodexPrewarm();
  // (time waited, whether the prewarm ended); (0, true) when none is in flight.
  std::pair<std::chrono::nanoseconds, bool> WaitForCodexPrewarm(std::chrono::nanoseconds limit);
  bool IsCodexThreadPrewarmed();
  uint64_t codexPrewarmGeneration();
  uint64_t codexLifecycleGeneration();
  // Parks a prewarmed thread; false (nothing parked) when the session was torn down
  // since generation was read. The set is kept only when client is still the session's
  // engine; sets to unpin go to unpin.
  bool publishCodexPrewarmedThread(uint64_t generation, const CodexEngineClientPtr& client,
                                   const std::string& threadID, bool credits, const std::string& model,
                                   const std::shared_ptr<extensions::userSkillSet>& skillSet,
                                   const std::string& serviceTier,
                                   std::vector<std::shared_ptr<extensions::userSkillSet>>& unpin);
  // Clearing also empties the slot and hands its set out.
  std::shared_ptr<extensions::userSkillSet> setCodexThreadPrewarmed(bool value);
  // True when the parked thread may be used without a resume by this client, model and
  // tier; the slot is emptied in any case. The slot's set is handed out.
  bool consumeCodexPrewarmedThread(const CodexEngineClientPtr& client, const std::string& model,
                                   const std::string& serviceTier, std::shared_ptr<extensions::userSkillSet>& unpin);
  // Drops a parked thread built for other skills (the thread is forgotten too).
  bool discardCodexPrewarmedThreadOnSkillsChange(std::shared_ptr<extensions::userSkillSet>& unpin);

  // --- Activity accounting for idle eviction.
  void MarkActive();
  void MarkRequestStarted();
  // Never takes activeRequests below 0.
  void MarkRequestFinished();
  // Not idle (0, false) while a request runs, before any activity, or without a limit.
  IdleCheck ShouldEvictIdle(SteadyTime now, std::chrono::nanoseconds maxIdle);
  bool IsProcessingRequest();

  // --- Last assistant event (the next turn's checkpoint). Under mu.
  void setLastEventUUID(const std::string& uuid);
  std::string lastEventUUIDValue();
  // Stores the UUID only while generation is the current persistentProcessGeneration and
  // cmd (when given) the current persistentCmd, so a replaced child's late events never
  // overwrite it; false when nothing was stored.
  bool recordLastEventUUIDIfCurrent(const std::shared_ptr<base::Process>& cmd, uint64_t generation,
                                    const std::string& uuid);

  // --- Engine ownership (claude/engine_stop.cpp). Each takes mu only, briefly; none is
  // called with mu held, and nothing is shut down, killed or waited for under mu.
  // Detaches the chat's Codex client and its clean-up (and marks the engine not
  // running); the caller alone shuts it down and runs the clean-up. Empty when none.
  TakenCodexEngine takeCodexEngine();
  // Shuts client down in every case; when it is still the chat's current client the chat
  // detaches it first and also runs its clean-up. Logs the retirement with the reason.
  void retireCodexEngineIfCurrent(const CodexEngineClientPtr& client, const std::string& reason);
  // The one-shot child (cmd), or null.
  std::shared_ptr<base::Process> sessionLegacyProcess();
  // The pids > 0 of the Codex client's child, the one-shot child and the persistent
  // child, in that order.
  std::vector<int> ownedProcessIDs();
  // The same processes as handles, in the same order (for confirming they are gone).
  std::vector<std::shared_ptr<base::Process>> ownedProcesses();

  // --- Error texts and recovery (claude/errors.cpp).
  // The child's last standard-error lines and exit status, under persistentStderrMu.
  void resetPersistentStderr();
  // Keeps the last kPersistentStderrLineLimit non-blank lines, trimmed.
  void appendPersistentStderr(const std::string& line);
  std::string getPersistentStderrText();
  void setPersistentExitStatus(const std::string& status);
  std::string getPersistentExitStatus();
  // Counts an upstream API error of a prompt; true when the turn must end. Output
  // between two errors (a new sequence number) or another prompt restarts the count.
  bool noteClaudeFatalAPIError(uint64_t promptID, uint64_t outputSeq);
  // Records that the child did work, unless the event is a system, rate-limit or
  // zero-turn result event.
  void notePersistentWorkEvent(const base::Json& event);
  bool persistentLaunchDidWork();
  // The chat gets a new Claude conversation; returns its id.
  std::string resetClaudeSessionForFreshStart();
  // The desktop's claimed history for this id only echoes a conversation that was
  // started fresh and has no turns yet.
  bool isFreshResetEcho(const std::string& claudeSessionID);
  // One replay of the prompt on a fresh conversation, for a conversation failure of a
  // child that did no work. Not handled: the caller goes on with its own error.
  SessionRecovery tryRecoverPersistentSessionFailure(const std::string& prompt,
                                                     const std::vector<desktopwire::PromptImage>& images,
                                                     const std::string& mcpConfigPath, const StreamCallback& callback,
                                                     const std::string& model, const std::string& reasoningLevel,
                                                     const base::Error& runError);
  // One standard-error line of the persistent child of this generation: kept, logged,
  // and turned into the prompt's end (stream idle, repeated upstream errors) or a
  // non-terminal "error" message. finishPrompt(promptID, error) completes the prompt.
  void handlePersistentStderrLine(uint64_t processGeneration, const std::string& line,
                                  const std::function<void(uint64_t promptID, const base::Error&)>& finishPrompt);

  // --- Dead air and turn gates (claude/watchdog.cpp). Under persistentCompletionMu.
  void markPersistentStreamActivity(SteadyTime at);
  SteadyTime persistentStreamActivityAt();
  void markPersistentToolUseOpen(const std::string& toolUseID);
  void markPersistentToolUseClosed(const std::string& toolUseID);
  int openPersistentToolUseCount();
  // Only with plan mode on: an ask-user answer or a plan decision is outstanding.
  bool isPersistentTurnAwaitingUser();
  void clearPersistentTurnGates();
  void clearPersistentTurnGatingState();
  // Detaches the callback, completes the prompt, clears the gating state, kills the
  // child and marks the session for a restart; the conversation stays.
  void endWedgedPersistentTurn(uint64_t promptID, const std::string& reason);
  // One tick of the turn runner's watchdog: the dead-air error (after ending the wedged
  // turn) when the silence budget ran out at tick, else nothing.
  std::optional<base::Error> checkPersistentDeadAir(uint64_t promptID, SteadyTime tick);

  // --- Sub-agents and Task events (claude/subagents.cpp). The callback may be empty.
  void emitClaudeSubagentText(const std::string& parentToolUseID, const std::string& text,
                              const StreamCallback& callback);
  void handleClaudeSubagentToolResult(const std::string& toolUseID, const base::Json& content,
                                      const StreamCallback& callback);
  void handleClaudeTaskBackgrounded(const base::Json& event);
  void handleClaudeTaskNotification(const StreamCallback& callback, const base::Json& event);
  void dockClaudeAgentToolUse(const std::string& toolUseID, const std::string& toolName,
                              const std::string& parentToolUseID, const StreamCallback& callback,
                              const base::Json& input);
  std::string dockClaudeSubagentEvent(const std::string& parentToolUseID, const base::Json& message,
                                      const StreamCallback& callback);
  void dockClaudeSubagentHint(const std::string& agentID, const std::string& hintContent,
                              const StreamCallback& callback);
  void dockClaudeTaskEvent(const StreamCallback& callback, const base::Json& event);
  void dockClaudeAgentToolResult(const std::string& toolUseID, const base::Json& content, bool isError,
                                 const StreamCallback& callback);
  void emitClaudeToolUseHint(const std::string& toolName, const base::Json& input,
                             const std::string& parentToolUseID, const StreamCallback& callback);

  // --- Project file writes (claude/write_tracking.cpp).
  bool isFileInProjectDir(const std::string& path);
  void trackWriteToolUse(const std::string& toolUseID, const std::string& toolName, const base::Json& input);
  void processToolResult(const std::string& toolUseID, bool success);

  // --- Transcript checks (claude/transcript.cpp).
  TranscriptInspection claudeResumeTranscriptState();
  // True when the conversation was replaced by a fresh one.
  bool preflightClaudeResume(const std::string& where, const StreamCallback& callback);
  void emitClaudeSessionNotice(const StreamCallback& callback, const std::string& reason, const std::string& folder,
                               bool notPersisted);
  void checkClaudeTranscriptPersisted(const StreamCallback& callback);
  void scheduleClaudeTranscriptPersistCheck(const StreamCallback& callback);

  // ===== Locks =====
  std::mutex mu;
  std::mutex signalMu;
  std::mutex callbackMu;
  std::mutex stdinMu;
  std::mutex persistentLifecycleMu;
  std::mutex persistentStderrMu;
  std::mutex persistentCompletionMu;
  std::mutex latencyTraceMu;
  std::mutex planModeMu;
  std::mutex codexTurnProxyEnsureMu;  // serialises creation of the Codex turn proxy
  // Held by a turn's task while its engine runs: a turn accepted as soon as the previous
  // one sent its terminal message waits here for that engine's tail to finish.
  std::mutex turnMu;

  // ===== Chat settings and activity =====
  std::string provider = "claude";  // set-before-turn; "claude" or "codex"
  std::string projectDir;           // set-before-turn
  std::string apiKey;               // set-before-turn
  bool claudeAPIProxyEnabled = true;  // set-before-turn
  std::string customPrompt;         // set-before-turn
  std::shared_ptr<extensions::userSkillSet> skillSet;  // guarded by mu
  std::string reasoningLevel = "high";  // set-before-turn
  std::string sessionID;            // set once by the constructor
  int64_t messageIndex = 0;         // guarded by mu
  std::optional<bool> autoPlaytestPreference;  // guarded by mu
  SteadyTime lastActivity{};        // guarded by mu; zero means never active
  int activeRequests = 0;           // guarded by mu; never below 0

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

  // ===== Turn callback, signals and completion of the persistent turn =====
  Signal killed = std::make_shared<base::OneShotEvent>();       // guarded by signalMu
  Signal interrupted = std::make_shared<base::OneShotEvent>();  // guarded by signalMu
  bool retired = false;                          // guarded by signalMu; never cleared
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

  // ===== History, reconstruction and rewind =====
  std::string claudeSession;        // set-before-turn; otherwise guarded by mu
  bool hasHistory = false;          // set-before-turn; otherwise guarded by mu
  std::vector<desktopwire::ChatMessage> contextMessages;  // set-before-turn
  int compactedFlatUserTurns = 0;   // the Codex turn only
  bool forceContextReconstruction = false;  // set-before-turn
  bool resumeFailedWithoutWork = false;     // guarded by mu
  std::string lastFreshResetSessionID;      // guarded by mu
  std::shared_ptr<ConversationHistory> history;  // set once by the constructor; own lock
  // Chat message index to the Claude event UUID at which that turn began. Written by
  // session preparation, then by the turn task.
  std::map<int64_t, std::string> turnCheckpoints;
  std::string lastEventUUID;        // guarded by mu
  std::string resumeSessionAt;      // set-before-turn; cleared once used

  // ===== Transcript checks =====
  bool transcriptPersistChecked = false;  // guarded by mu
  bool transcriptWarningSent = false;     // guarded by mu

  // ===== Project file writes, sub-agents and dock =====
  std::shared_ptr<FileSyncDiffTracker> diffTracker;  // own lock
  claudeSubagentRegistry claudeSubagents;            // own lock
  std::shared_ptr<feed::subagentDock> subagentDock;  // own lock

  // ===== Context usage =====
  int64_t lastKnownContextWindow = 0;  // guarded by mu
  std::shared_ptr<feed::contextWindowUsagePayload> lastKnownContextUsage;  // guarded by mu
  std::string lastKnownContextModel;   // guarded by mu

  // ===== Plan mode and ask-user =====
  std::set<std::string> seenInteractiveToolUses;  // guarded by planModeMu
  std::string pendingPlanModeToolName;            // guarded by planModeMu
  std::string pendingPlanModeToolUseID;           // guarded by planModeMu
  std::set<std::string> pendingAskQuestionUses;   // guarded by planModeMu
  std::set<std::string> answeredAskQuestionUses;  // guarded by planModeMu
  std::vector<nativePlanTask> nativePlanTasks;    // guarded by planModeMu
  std::set<std::string> nativePlanToolUseIDs;     // guarded by planModeMu
  bool nativePlanFlushed = false;                 // guarded by planModeMu

  // ===== Latency trace =====
  std::shared_ptr<desktopwire::requestLatencyTrace> activeLatencyTrace;  // guarded by latencyTraceMu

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

using ClaudeSessionPtr = std::shared_ptr<ClaudeSession>;

// A new session for the chat (which may be empty) and its project folder (empty means
// TMPDIR, else "/tmp"). Registers it nowhere; never fails.
ClaudeSessionPtr NewClaudeSession(const std::string& sessionID, const std::string& projectDir);

// Ends the processes of a session: the persistent Claude child, the Codex engine and its
// turn proxy, the one-shot child and the session's MCP configuration files (kept when
// keepMCPConfigs). Called by killProcesses after the signal and generation steps. The
// process drivers install it at start-up; until then it does nothing. Tests swap it.
using ProcessTeardown = std::function<void(ClaudeSession& session, bool keepMCPConfigs)>;
void setProcessTeardown(ProcessTeardown fn);

// The model provider recorded in a Codex thread's rollout file, empty when unknown. The
// Codex engine installs it at start-up; until then it answers empty.
using RolloutProviderReader = std::function<std::string(const std::string& threadID)>;
void setReadCodexThreadRolloutProvider(RolloutProviderReader fn);

}  // namespace kavrino::claude
