/*
 * Runs one prompt against the Claude CLI and decides how to go on when a child, a write or a
 * resumed conversation fails. A turn prefers the long-lived child and falls back to a one-shot run
 * when the prompt could not be handed over. The user turn is staged in the history before a
 * persistent send and taken back before a one-shot run, which records it itself. Send failures
 * form their own class of error, which separates a prompt that may be sent again from one the
 * child may already have worked on. Kill checks between attempts keep a stopped turn from being
 * started again.
 */
#include "claude/run_prompt.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/oneshot.h"
#include "claude/persistent_process.h"
#include "claude/prompt_completion.h"
#include "claude/reconstruction.h"
#include "claude/stdin_writer.h"
#include "claude/stream_readers.h"
#include "claude/transcript.h"
#include "claude/turn_guard.h"
#include "claude/watchdog.h"
#include "session/claude_uuid.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ResetClaudeUUID;
using session::Signal;
using session::StreamCallback;
using session::userTextEntry;

namespace {

using namespace std::chrono_literals;

// How long a stopped turn waits for the child's final result to flush.
constexpr auto kInterruptDrain = 3s;
// How often the wait looks at the killed signal and the (injectable) clock. A stop is
// noticed within this time; the watchdog ticks follow kPersistentWatchdogInterval on the
// clock, so a test clock that jumps ahead is seen at the next poll.
constexpr auto kWaitPoll = 50ms;

constexpr const char* kReconnectingHint =
    R"({"label":"Reconnecting Claude","detail":"the local Claude process stopped; restarting it now"})";
constexpr const char* kReconstructingNotice =
    R"({"message":"Session not found on this device, reconstructing from history..."})";

// An error that is errPersistentPromptSend and prints "<sentinel>: <cause>".
base::Error sendFailure(base::Error cause) {
  const base::Error& sentinel = errPersistentPromptSend();
  base::Error e = base::wrap(std::move(cause), sentinel.message());
  e.withKind(sentinel.kind());
  return e;
}

// This test steers the fallbacks: a send failure allows another attempt with the same prompt,
// while other errors end the turn. A successful status gives false.
bool isSendFailure(const base::Status& st) { return !st && st.error().is(errPersistentPromptSend()); }

void send(const StreamCallback& callback, const char* type, const char* content) {
  if (!callback) return;
  desktopwire::StreamMessage m;
  m.Type = type;
  m.Content = content;
  callback(std::move(m));
}

bool hasHistoryFlag(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.hasHistory;
}

void setHasHistory(ClaudeSession& s, bool v) {
  std::lock_guard lock(s.mu);
  s.hasHistory = v;
}

std::string claudeSessionID(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.claudeSession;
}

// The staged user turn is removed only while it is still the last entry, so a turn the
// history recorded after it is never taken away.
bool rollBackStagedUserTurn(ClaudeSession& s, const std::string& prompt,
                            const std::vector<desktopwire::PromptImage>& images) {
  // The text is built again from the same prompt and images as at staging, so callers must pass
  // both unchanged or the entry will not be recognised. The result is false when there is no
  // history.
  return s.history && s.history->RemoveLastIfUserTurn(formatPromptForHistory(prompt, images));
}

void stageUserTurn(ClaudeSession& s, const std::string& prompt, const std::vector<desktopwire::PromptImage>& images) {
  if (s.history) s.history->Append(userTextEntry(formatPromptForHistory(prompt, images)));
}

// The prompt no longer owns the child's output.
void unbindPrompt(ClaudeSession& s) {
  // Callback, generation and model are cleared under one lock, so a reader holding callbackMu does
  // not see a half-cleared binding.
  std::lock_guard lock(s.callbackMu);
  s.currentCallback = nullptr;
  s.currentCallbackProcessGeneration = 0;
  s.currentPromptModel.clear();
}

// Passes on only the error. The flag for a failed resume is lost here, so callers that need it
// read it from the one-shot result itself.
base::Status fromOneShot(const OneShotResult& r) {
  if (r.error) return base::fail(*r.error);
  return {};
}

// Chooses only the wording of the log lines; both kinds take the same path.
enum class ReconstructionKind { rewind, forced };

// Sends the reconstruction text to a persistent child while the history records the plain
// prompt; the one-shot run with reconstruction when the transport cannot take it.
base::Status runReconstructionSend(ClaudeSession& s, ReconstructionKind kind, const std::string& prompt,
                                   const std::string& reconstructed,
                                   const std::vector<desktopwire::PromptImage>& images,
                                   const std::string& mcpConfigPath, const StreamCallback& callback,
                                   const std::string& model, const std::string& reasoningLevel) {
  bool rewind = kind == ReconstructionKind::rewind;
  // Checks for a stop first, so a killed turn does not launch another process. The run gets the
  // plain prompt and the value true for reconstruction, not the text already built for the
  // persistent child.
  auto legacy = [&]() -> base::Status {
    if (auto killed = killedDuringTurn(s)) return base::fail(*killed);
    return fromOneShot(runPromptInternal(s, prompt, images, mcpConfigPath, true, model, reasoningLevel, callback));
  };
  if (auto started = ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started) {
    if (rewind) KLOG("[RESUME-AT] Persistent failed, falling back to legacy: {}", started.error().text());
    else KLOG("[PERSISTENT] Failed for reconstruction, falling back to legacy: {}", started.error().text());
    return legacy();
  }
  // Staged only once a child is up: the fallback above can then start at once, with no entry to
  // take back.
  stageUserTurn(s, prompt, images);
  base::Status result = runPromptPersistentCoreWithWriteRecovery(s, prompt, reconstructed, images, callback,
                                                                mcpConfigPath, model, reasoningLevel);
  // Covers success as well as failures after the prompt was handed over. In both cases the staged
  // user turn stays in the history.
  if (!isSendFailure(result)) return result;
  rollBackStagedUserTurn(s, prompt, images);
  if (rewind) KLOG("[RESUME-AT] Persistent transport recovery failed, falling back to legacy: {}", result.error().text());
  else KLOG("[FORCE RECONSTRUCTION] Persistent transport recovery failed, falling back to legacy: {}",
            result.error().text());
  return legacy();
}

}  // namespace

const base::Error& errPersistentPromptSend() {
  // A function-local static is created on first use and shared afterwards, so other code can
  // compare errors with it regardless of start-up order.
  static const base::Error e("persistent claude prompt send failed", "persistent_prompt_send");
  return e;
}

const base::Error& errClaudePromptInterrupted() {
  static const base::Error e("claude prompt interrupted", "claude_prompt_interrupted");
  return e;
}

// Adds one step to the turn: after a success the check on the saved transcript is scheduled. A
// failed turn schedules none.
base::Status RunPrompt(ClaudeSession& s, const std::string& prompt, const std::vector<desktopwire::PromptImage>& images,
                       const std::string& mcpConfigPath, const StreamCallback& callback, const std::string& model,
                       const std::string& reasoningLevel) {
  base::Status result = runPromptWithModel(s, prompt, images, mcpConfigPath, callback, model, reasoningLevel);
  if (result) scheduleClaudeTranscriptPersistCheck(s, callback);
  return result;
}

// Reads and clears under one lock, so a failed resume is reported to one caller only.
bool consumeResumeFailedWithoutWork(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  bool was = s.resumeFailedWithoutWork;
  s.resumeFailedWithoutWork = false;
  return was;
}

base::Status validateClaudePromptInput(const std::string& prompt, const std::vector<desktopwire::PromptImage>& images) {
  // A prompt of spaces is accepted when it comes with an image; only the lack of both is refused.
  if (base::trimSpace(prompt).empty() && images.empty()) return base::fail("prompt cannot be empty");
  return {};
}

// Tries the ways to run a turn in a fixed order: a native rewind, a forced reconstruction, the
// persistent child, and at last a one-shot run. The first two return directly once they have sent
// something, except for a rewind whose conversation is gone and that has no flat messages to
// rebuild from; that one continues with the ordinary path.
base::Status runPromptWithModel(ClaudeSession& s, const std::string& prompt,
                                const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                const StreamCallback& callback, const std::string& model,
                                const std::string& reasoningLevel) {
  if (auto valid = validateClaudePromptInput(prompt, images); !valid) return valid;
  if (auto killed = killedDuringTurn(s)) return base::fail(*killed);

  // A running child with no rewind pending already holds its conversation, so the check before
  // resuming is left out for it.
  if (!s.IsPersistentRunning() || !s.resumeSessionAt.empty()) preflightClaudeResume(s, "prompt", callback);

  // A rewind to an earlier message: the CLI can branch its own transcript there.
  if (!s.resumeSessionAt.empty() && hasHistoryFlag(s)) {
    KLOG("[RESUME-AT] Attempting native CLI rewind to UUID: {}", s.resumeSessionAt);
    if (s.IsPersistentRunning()) {
      KLOG("[RESUME-AT] Killing persistent process for rewind");
      // The rewind runs in a one-shot process of its own. The old child still holds the
      // conversation without the rewind, so it must not serve a later turn.
      KillPersistentProcess(s);
    }
    // The CLI is asked to use its own transcript here, so a pending request for reconstruction is
    // dropped.
    s.forceContextReconstruction = false;
    OneShotResult native = runPromptInternal(s, prompt, images, mcpConfigPath, false, model, reasoningLevel, callback);
    // Only a conversation that could not be resumed leads on to reconstruction. Success and other
    // errors are final for this turn.
    if (!native.sessionResumeFailed) return fromOneShot(native);
    if (auto killed = killedDuringTurn(s)) return base::fail(*killed);

    KLOG("[RESUME-AT] Native rewind failed, falling back to reconstruction");
    // The one-shot run recorded the user turn before it found the conversation gone; the
    // attempt that follows records it again.
    rollBackStagedUserTurn(s, prompt, images);
    // Both marks point into the conversation that was not found. Left in place, they would send a
    // later turn to the same missing point.
    s.resumeSessionAt.clear();
    s.setLastEventUUID("");
    if (!s.contextMessages.empty()) {
      KLOG("[RESUME-AT] Resetting UUID and using context reconstruction ({} messages)", s.contextMessages.size());
      {
        std::lock_guard lock(s.mu);
        // The new id and the cleared history flag are set together under the lock, before a child
        // is started, so the launch sees a fresh conversation and not one to resume.
        s.claudeSession = ResetClaudeUUID(s.sessionID);
        s.hasHistory = false;
      }
      std::string reconstructed = buildContextPrompt(s, prompt);
      return runReconstructionSend(s, ReconstructionKind::rewind, prompt, reconstructed, images, mcpConfigPath,
                                   callback, model, reasoningLevel);
    }
  }

  // The request is honoured only when there are flat messages; with an empty list the flag stays
  // set and the turn goes the ordinary way.
  if (s.forceContextReconstruction && !s.contextMessages.empty()) {
    KLOG("[FORCE RECONSTRUCTION] Using context reconstruction ({} messages)", s.contextMessages.size());
    // The running child has a conversation of its own. Sending it the rebuilt text would add the
    // earlier turns on top of that.
    if (s.IsPersistentRunning()) KillPersistentProcess(s);
    setHasHistory(s, false);
    // Cleared before the send so that one request causes one reconstruction and the next prompt
    // goes out as it is.
    s.forceContextReconstruction = false;
    std::string reconstructed = buildContextPrompt(s, prompt);
    KLOG("Context reconstruction: prompt expanded from {} to {} chars", prompt.size(), reconstructed.size());
    return runReconstructionSend(s, ReconstructionKind::forced, prompt, reconstructed, images, mcpConfigPath,
                                 callback, model, reasoningLevel);
  }

  bool restartNeeded;
  {
    std::lock_guard lock(s.mu);
    // A restart is worth doing here only when there is a conversation to continue; without history
    // the flag is left alone.
    restartNeeded = s.needsRestart && s.hasHistory;
  }
  if (restartNeeded) {
    KLOG("[PERSISTENT] Restarting persistent process (needsRestart=true)");
    if (auto started = ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started) {
      KLOG("[PERSISTENT] Restart failed: {}, falling back to legacy", started.error().text());
      std::lock_guard lock(s.mu);
      // The flag is cleared even though the restart failed. The check that follows still tries to
      // start a child if none is running.
      s.needsRestart = false;
    }
  }
  if (!s.IsPersistentRunning()) {
    if (auto started = ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started)
      KLOG("[PERSISTENT] Startup failed: {}, falling back to legacy", started.error().text());
  } else if (!mcpConfigPath.empty() && mcpConfigPath != s.GetPersistentMCPPath()) {
    // A new configuration was built because the running one no longer fits (the user's
    // MCP servers changed): the running process is checked against it and restarted.
    if (auto started = ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started)
      KLOG("[PERSISTENT] Restart for the new MCP configuration failed: {}, falling back to legacy",
           started.error().text());
  }

  // Asked again because the steps above may have started, replaced or lost the child. If none is
  // running, the turn goes on to the one-shot run.
  if (s.IsPersistentRunning()) {
    KLOG("[PERSISTENT] Using persistent process for prompt");
    base::Status result = runPromptPersistent(s, prompt, images, mcpConfigPath, callback, model, reasoningLevel);
    if (result) return result;
    // Session recovery is tried before the general fallback. When it has handled the failure, its
    // result is the result of the turn, and nothing is sent again here.
    SessionRecovery recovery = tryRecoverPersistentSessionFailure(s, prompt, images, mcpConfigPath, callback, model,
                                                                    reasoningLevel, result.error());
    if (recovery.handled) return recovery.result;
    if (auto killed = killedDuringTurn(s)) return base::fail(*killed);
    // The prompt had reached the child, so running it once more could repeat work already done.
    // The error is returned, and a conversation that cannot be resumed is replaced for the next
    // turn.
    if (!isSendFailure(result)) {
      dropUnresumableClaudeSession(s, result.error());
      return result;
    }
    // The one-shot run records the user turn itself.
    if (rollBackStagedUserTurn(s, prompt, images))
      KLOG("[PERSISTENT] Rolled back staged user turn after pre-send failure");
    KLOG("[PERSISTENT] Persistent prompt failed before submission completed: {}, falling back to legacy",
         result.error().text());
  }

  // No fallback run for a turn that was stopped, deleted or abandoned by its desktop.
  if (auto killed = killedDuringTurn(s)) return base::fail(*killed);
  OneShotResult oneShot = runPromptInternal(s, prompt, images, mcpConfigPath, false, model, reasoningLevel, callback);
  base::Status result = fromOneShot(oneShot);
  // A run that was killed is not retried, even when it also failed to resume.
  if (oneShot.sessionResumeFailed && !s.isKilled()) {
    if (!s.contextMessages.empty()) {
      KLOG("[FALLBACK] Session resume failed, retrying with context reconstruction ({} messages)",
           s.contextMessages.size());
      send(callback, "error", kReconstructingNotice);
      // Both steps prepare the second run: without the history flag it does not try to resume
      // again, and the user turn that the first run recorded is removed so that it does not appear
      // twice.
      setHasHistory(s, false);
      rollBackStagedUserTurn(s, prompt, images);
      result = fromOneShot(runPromptInternal(s, prompt, images, mcpConfigPath, true, model, reasoningLevel, callback));
    } else if (!result) {
      // With no flat messages there is nothing to rebuild from. The session moves to a fresh
      // conversation, and the flag tells the caller, through consumeResumeFailedWithoutWork, why
      // this prompt failed.
      s.resetClaudeSessionForFreshStart();
      std::lock_guard lock(s.mu);
      s.resumeFailedWithoutWork = true;
    }
  }

  // Starts the child now so that the next prompt finds it ready. A failure is only logged, since
  // this turn has already succeeded.
  if (result && !s.IsPersistentRunning()) {
    KLOG("[PERSISTENT] Legacy prompt succeeded, starting persistent process for future prompts");
    if (auto started = ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started)
      KLOG("[PERSISTENT] Warning: Failed to start persistent process: {} (will use legacy for next prompt)",
           started.error().text());
  }
  return result;
}

base::Status runPromptPersistent(ClaudeSession& s, const std::string& prompt,
                                 const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                                 const StreamCallback& callback, const std::string& model,
                                 const std::string& reasoningLevel) {
  // The history entry is written before the send and stays there unless a caller rolls it back.
  // Here the recorded prompt and the text sent are the same.
  stageUserTurn(s, prompt, images);
  return runPromptPersistentCoreWithWriteRecovery(s, prompt, prompt, images, callback, mcpConfigPath, model,
                                                  reasoningLevel);
}

// Takes two texts: prompt is what the user wrote and what a rebuilt context is based on,
// textToSend is what goes to the child. They differ when the caller has already added the earlier
// turns.
base::Status runPromptPersistentCoreWithWriteRecovery(ClaudeSession& s, const std::string& prompt,
                                                      const std::string& textToSend,
                                                      const std::vector<desktopwire::PromptImage>& images,
                                                      const StreamCallback& callback, const std::string& mcpConfigPath,
                                                      const std::string& model, const std::string& reasoningLevel) {
  // Shared by both lambdas below: a restart may replace the text, and the second send then uses
  // the new one.
  std::string pending = textToSend;
  // A write that failed because the turn was killed is the stop, not a broken transport.
  auto sendPending = [&]() -> base::Status {
    base::Status sent = runPromptPersistentCore(s, pending, images, callback);
    // The kill is looked up only after a send failure, so a turn that was sent successfully or
    // failed later keeps its own result.
    if (auto killed = isSendFailure(sent) ? killedDuringTurn(s) : std::nullopt) return base::fail(*killed);
    return sent;
  };
  auto restart = [&]() -> base::Status {
    auto next = restartTransportForWriteRecovery(s, prompt, pending, mcpConfigPath, model, reasoningLevel, callback);
    if (!next) return base::fail(next.error());
    pending = std::move(*next);
    return {};
  };
  // Stays empty when there is no callback. It refers to the callback without copying it, which is
  // fine because it is used only within this call.
  std::function<void()> notify;
  if (callback) notify = [&callback] { send(callback, "working_hint", kReconnectingHint); };

  base::Status result = retryPersistentPromptSend(sendPending, restart, notify);
  // A child that could not take the prompt twice is not trusted with the next one.
  if (isSendFailure(result) && s.IsPersistentRunning()) KillPersistentProcess(s);
  return result;
}

// Sends at most twice, with one restart in between. If the first send fails and the restart works,
// the second result is returned whatever it is. If the restart fails, there is no second send.
base::Status retryPersistentPromptSend(const std::function<base::Status()>& send,
                                       const std::function<base::Status()>& restart,
                                       const std::function<void()>& notify) {
  base::Status first = send();
  // Success leaves here too, as do failures after the prompt was handed over, which must not be
  // sent again.
  if (!isSendFailure(first)) return first;
  KLOG("[PERSISTENT] Prompt send failed, restarting the transport once: {}", first.error().text());
  if (notify) notify();
  if (base::Status restarted = restart(); !restarted)
    return base::fail(sendFailure(base::wrap(restarted.error(), "automatic restart failed")));
  return send();
}

// Brings up a new child after a failed write and returns the text to send to it. That is the
// pending text if the conversation id is unchanged, or a rebuilt one if a fresh conversation was
// started.
base::Result<std::string> restartTransportForWriteRecovery(ClaudeSession& s, const std::string& prompt,
                                                           const std::string& pendingText,
                                                           const std::string& mcpConfigPath, const std::string& model,
                                                           const std::string& reasoningLevel,
                                                           const StreamCallback& callback) {
  KLOG("[PERSISTENT] Prompt write failed; restarting Claude transport");
  KillPersistentProcess(s);
  // Read before the preflight and the launch, since either of them may move the session to a new
  // id. Comparing with this value catches both.
  std::string before = claudeSessionID(s);
  bool preflightStartedFresh = preflightClaudeResume(s, "transport_restart", callback);
  if (auto started = ensurePersistentProcess(s, mcpConfigPath, model, reasoningLevel); !started)
    return base::fail(started.error());
  std::string after = claudeSessionID(s);
  // The launch itself may have found the transcript unusable and started fresh without
  // telling the user; the preflight above already told them when it did.
  if (after != before && !preflightStartedFresh) {
    TranscriptPath path = claudeCLITranscriptPath(after, s.projectDir);
    emitClaudeSessionNotice(s, callback, "claude_session_not_found", path.found ? base::dirName(path.path) : "",
                              false);
  }
  return promptAfterTransportRestart(s, prompt, pendingText, before);
}

std::string promptAfterTransportRestart(ClaudeSession& s, const std::string& prompt, const std::string& pendingText,
                                        const std::string& previousClaudeSession) {
  std::string current = claudeSessionID(s);
  // The same id means that the conversation goes on and still knows its earlier turns, so the
  // pending text is sent unchanged. Adding the history would repeat those turns.
  if (current == previousClaudeSession) return pendingText;
  // The fresh conversation knows nothing of the chat: the rebuilt text carries it, and
  // the next prompt needs no second reconstruction.
  s.forceContextReconstruction = false;
  std::string rebuilt = buildContextPrompt(s, prompt);
  KLOG("[PERSISTENT] Transport restart started fresh session {}; rebuilt the pending prompt from chat history ({} -> "
       "{} chars)",
       current, prompt.size(), rebuilt.size());
  return rebuilt;
}

// Handles one turn on the running child: clears the state of the last turn, binds the callback,
// writes the prompt and waits for a result, a stop or the watchdog. Staging the user turn is left
// to the callers.
base::Status runPromptPersistentCore(ClaudeSession& s, const std::string& text,
                                     const std::vector<desktopwire::PromptImage>& images,
                                     const StreamCallback& callback) {
  // A missing child counts as a send failure, so the caller may restart it and try again. Nothing
  // in the session has been changed at this point.
  if (!s.IsPersistentRunning()) return base::fail(sendFailure(base::Error("persistent process is not running")));

  if (auto reset = planModeHooks().resetInteractiveToolTracking) reset(s);
  driverHooks().resetClaudeContextWindowTurnState(s);
  // Cleared before the new prompt is bound, so an old completion or error cannot be taken for the
  // outcome of this turn.
  resetPersistentCompletionState(s);

  if (std::string uuid = s.lastEventUUIDValue(); !uuid.empty()) {
    int64_t index = s.GetMessageIndex();
    // Saves the last event seen before this turn under the current message index. A second attempt
    // at the same index overwrites the entry and does not add one.
    s.turnCheckpoints[index] = uuid;
    KLOG("[PERSISTENT CHECKPOINT] messageIndex={}, uuid={}", index, uuid);
  }

  // A new channel for each attempt keeps a late signal meant for an earlier one from ending this
  // one. Its single place holds a signal that comes before the wait begins.
  auto done = std::make_shared<base::Channel<bool>>(1);
  uint64_t generation;
  {
    std::lock_guard lock(s.mu);
    s.promptDone = done;
    // Taken under the same lock as the channel, so both belong to the same child. The callback
    // binding and the drain after a stop use this number to tell that child from a later one.
    generation = s.persistentProcessGeneration;
  }
  std::string model;
  {
    // The three locks in this part are taken one after another and not nested, so no lock order
    // arises between them here.
    std::lock_guard lock(s.persistentLifecycleMu);
    model = s.persistentModel;
  }
  uint64_t promptID;
  {
    std::lock_guard lock(s.callbackMu);
    // The new number marks this prompt for the watchdog and for the completion check at the end,
    // which must not mistake another prompt for it.
    promptID = ++s.currentPromptID;
    // The readers treat an empty callback as "no prompt owns the child".
    s.currentCallback = callback ? callback : StreamCallback([](desktopwire::StreamMessage) {});
    s.currentCallbackProcessGeneration = generation;
    s.currentPromptModel = model;
  }

  // Written only after the callback is bound, because the child may answer before the call
  // returns. If the write fails, the binding is undone so that later output does not reach a
  // prompt that was not sent.
  if (auto sent = sendPersistentPrompt(s, text, images); !sent) {
    unbindPrompt(s);
    return base::fail(sendFailure(sent.error()));
  }

  // The time of silence is measured from this moment, so a pause before the prompt does not count
  // against the turn.
  s.markPersistentStreamActivity(base::clock().steadyNow());
  Signal killed = s.killedChan();
  auto nextTick = base::clock().steadyNow() + kPersistentWatchdogInterval;

  auto interrupted = [&](bool resultAlreadyIn) -> base::Status {
    KLOG("[PERSISTENT] Prompt was interrupted, draining with timeout");
    // A killed child has no result left to flush: once its generation is over its reader
    // no longer reaches this prompt, so the drain ends as soon as the kill has landed.
    auto childGone = [&] { return !isCurrentPersistentProcess(s, nullptr, generation) || !s.IsPersistentRunning(); };
    // When the result came in together with the stop, there is nothing to wait for and the loop
    // below is skipped.
    bool drained = resultAlreadyIn;
    bool gone = false;
    // Real time, as the child's flush is: a test clock never moves this wait.
    for (auto until = std::chrono::steady_clock::now() + kInterruptDrain; !drained && !gone;) {
      gone = childGone();
      // The wait ends on a result, on the loss of the child or after three seconds, whichever is
      // first. Since each receive lasts at most 50 ms, a lost child is noticed soon.
      if (gone || std::chrono::steady_clock::now() >= until) break;
      drained = done->receiveFor(kWaitPoll).has_value();
    }
    if (drained) {
      KLOG("[PERSISTENT] Drain: received result event after interrupt");
    } else if (gone) {
      KLOG("[PERSISTENT] Drain skipped: the prompt's child is already gone");
    } else {
      KLOG("[PERSISTENT] Drain: timed out after 3s, proceeding");
    }
    // Unbound only after the drain, so the last output of the child can still reach the callback
    // while the wait is running.
    unbindPrompt(s);
    s.clearPersistentTurnGatingState();
    return base::fail(errClaudePromptInterrupted());
  };

  // Each round checks for a stop, waits up to 50 ms for completion and, when a tick is due, asks
  // the watchdog. A result therefore ends the wait at once, while a stop may take one poll to be
  // seen.
  for (;;) {
    if (killed->fired()) return interrupted(false);
    if (done->receiveFor(kWaitPoll)) {
      // A stop also offers the completion signal; it wins over a completion it raced with.
      if (killed->fired()) return interrupted(true);
      break;
    }
    auto now = base::clock().steadyNow();
    if (now < nextTick) continue;
    // Counted from now and not from the missed tick, so a clock that jumps ahead by several
    // intervals causes one check and not a series of them.
    nextTick = now + kPersistentWatchdogInterval;
    if (auto deadAir = checkPersistentDeadAir(s, promptID, now)) return base::fail(*deadAir);
  }

  // The signal says only that the turn is over, not how it went. The stored error must be looked
  // at before the turn may count as a success.
  if (auto terminal = getPersistentPromptTerminalError(s)) {
    KLOG("[PERSISTENT] Prompt ended with terminal stream error: {}", terminal->text());
    if (terminal->is(errRepeatedUpstreamAPIErrors())) {
      // Repeated API errors take a path of their own that ends the turn through the watchdog code;
      // other stream errors only release the prompt and its gates.
      endWedgedPersistentTurn(s, promptID, "repeated upstream API errors");
    } else {
      unbindPrompt(s);
      s.clearPersistentTurnGates();
    }
    return base::fail(*terminal);
  }

  KLOG("[PERSISTENT] Prompt completed normally");
  unbindPrompt(s);
  s.clearPersistentTurnGates();
  if (!s.IsPersistentRunning()) {
    // The loss of the child can end the wait as well. The turn counts as done only if this very
    // prompt was marked complete before the exit; otherwise the death of the process is the error.
    if (!isPersistentPromptCompleted(s, promptID)) return base::fail(persistentProcessDeathError(s));
    KLOG("[PERSISTENT] Process exited after prompt {} completed; treating turn as successful", promptID);
  }
  // Set only when the turn succeeded. From now on the session has a conversation that a later
  // launch can resume.
  setHasHistory(s, true);
  return {};
}

void dropUnresumableClaudeSession(ClaudeSession& s, const base::Error& err) {
  // The reason may stand in the error itself or only in what the child wrote to stderr, so both
  // are searched. Other failures leave the session as it is.
  std::string failure = err.text() + "\n" + s.getPersistentStderrText();
  if (!isClaudeSessionNotFoundText(failure)) return;
  // Read before the reset, so the answer belongs to the launch that failed and not to the fresh
  // session.
  bool didWork = s.persistentLaunchDidWork();
  std::string fresh = s.resetClaudeSessionForFreshStart();
  // With flat messages at hand, the next turn takes the forced reconstruction in
  // runPromptWithModel. Without them it starts an empty conversation.
  s.forceContextReconstruction = !s.contextMessages.empty();
  {
    std::lock_guard lock(s.mu);
    // Marks the failure as one without work only if the launch had done none, so a caller reading
    // the flag can tell the two cases apart.
    s.resumeFailedWithoutWork = !didWork;
  }
  KLOG("[PERSISTENT] Claude conversation could not be resumed (no_work={}); next turn starts fresh session {}",
       !didWork, fresh);
}

}  // namespace kavrino::claude
