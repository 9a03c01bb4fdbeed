// ClaudeSession: the per-chat agent session of both engines. It holds the chat's
// settings, the two turn signals by which a stop or a kill reaches waiting code, the
// chat's history and context, the latency trace, and each engine's state: ClaudeState
// (session/claude_state.h: the Claude children, the persistent turn's callback and
// completion, sub-agents, plan mode) and CodexState (session/codex_state.h: the thread,
// the app-server client, the turn proxy, turn-end saves, the prewarm slot). Both are
// parts of the session, so a field is reached the same way whichever engine's it is.
// The engines' driving code lives in claude/ and codex/, as functions over the session.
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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "internal/desktopwire/messages.h"
#include "session/claude_state.h"
#include "session/codex_state.h"
#include "session/engine_client.h"
#include "session/session_members.h"

namespace kavrino::session {

struct IdleCheck {
  std::chrono::nanoseconds idle{0};
  bool evict = false;
};

class ClaudeSession : public std::enable_shared_from_this<ClaudeSession>, public ClaudeState, public CodexState {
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

  // --- State accessors (session/session_state.cpp).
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

  // --- Codex state accessors (session/codex_accessors.cpp).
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

  // --- Codex turn-end save state (session/turn_end_save.cpp; under mu; each method
  // short, never waits holding it).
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

  // --- Codex turn flags (session/codex_slot.cpp; under mu).
  // A blank id does nothing.
  void markCodexBillingTurnSpawnedSubagents(const std::string& turnID);
  bool codexBillingTurnSpawnedSubagents(const std::string& turnID);
  // Once the parent turn has ended, steering is refused.
  void setCodexParentTurnEnded(bool ended);
  bool codexParentTurnHasEnded();

  // --- Codex thread prewarm (session/codex_slot.cpp; under mu). A skill set taken out of
  // the slot is returned for the caller to unpin once mu is released.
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

  // --- Activity accounting for idle eviction (session/session_state.cpp).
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

  // --- Engine ownership (session/engine_ownership.cpp). Each takes mu only, briefly; none is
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

  // --- The persistent Claude child's bookkeeping (session/claude_bookkeeping.cpp); the Claude
  // driver (claude/) decides what it means.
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

  // Dead air and turn gates, under persistentCompletionMu.
  void markPersistentStreamActivity(SteadyTime at);
  SteadyTime persistentStreamActivityAt();
  void markPersistentToolUseOpen(const std::string& toolUseID);
  void markPersistentToolUseClosed(const std::string& toolUseID);
  int openPersistentToolUseCount();
  void clearPersistentTurnGates();
  void clearPersistentTurnGatingState();

  // ===== Locks =====
  std::mutex mu;
  std::mutex signalMu;
  std::mutex latencyTraceMu;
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

  // ===== Turn signals =====
  Signal killed = std::make_shared<base::OneShotEvent>();       // guarded by signalMu
  Signal interrupted = std::make_shared<base::OneShotEvent>();  // guarded by signalMu
  bool retired = false;                          // guarded by signalMu; never cleared

  // ===== History, reconstruction and rewind =====
  bool hasHistory = false;          // set-before-turn; otherwise guarded by mu
  std::vector<desktopwire::ChatMessage> contextMessages;  // set-before-turn
  bool forceContextReconstruction = false;  // set-before-turn
  std::shared_ptr<ConversationHistory> history;  // set once by the constructor; own lock
  // Chat message index to the Claude event UUID at which that turn began. Written by
  // session preparation, then by the turn task.
  std::map<int64_t, std::string> turnCheckpoints;

  // ===== Sub-agent dock =====
  std::shared_ptr<feed::subagentDock> subagentDock;  // own lock

  // ===== Context usage =====
  int64_t lastKnownContextWindow = 0;  // guarded by mu
  std::shared_ptr<feed::contextWindowUsagePayload> lastKnownContextUsage;  // guarded by mu
  std::string lastKnownContextModel;   // guarded by mu

  // ===== Latency trace =====
  std::shared_ptr<desktopwire::requestLatencyTrace> activeLatencyTrace;  // guarded by latencyTraceMu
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

// Marks the ending of session processes as under way while it lives: killProcesses holds
// one, and so does a task that will call it, from its creation. The process's exit waits
// for them (awaitSessionTeardowns), since an exit in the middle of a kill can leave the
// tree stopped for the kill and never killed, or not signalled at all.
class TeardownInFlight {
 public:
  TeardownInFlight();
  ~TeardownInFlight();
  TeardownInFlight(const TeardownInFlight&) = delete;
  TeardownInFlight& operator=(const TeardownInFlight&) = delete;
};
// Waits until no TeardownInFlight lives, at most limit; true when none is left.
bool awaitSessionTeardowns(std::chrono::nanoseconds limit);

// The Codex thread the chat continues, empty when none (under mu).
std::string codexThreadOf(ClaudeSession& s);

// The fingerprint of a skill set, by which a Claude child and a prewarmed Codex thread are
// matched to the chat's current skills. Installed at start-up from the skill sets; until
// then (and after nullptr) every fingerprint is empty. Tests swap it.
using SkillSetFingerprint = std::function<std::string(const std::shared_ptr<extensions::userSkillSet>&)>;
void setSkillSetFingerprint(SkillSetFingerprint fn);
std::string skillSetFingerprint(const std::shared_ptr<extensions::userSkillSet>& set);

// The model provider recorded in a Codex thread's rollout file, empty when unknown. The
// Codex engine installs it at start-up; until then it answers empty.
using RolloutProviderReader = std::function<std::string(const std::string& threadID)>;
void setReadCodexThreadRolloutProvider(RolloutProviderReader fn);

}  // namespace kavrino::session
