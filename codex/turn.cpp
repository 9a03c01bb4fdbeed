/*
 * Runs one Codex prompt from launch to result. runCodexPromptOnce builds a codexTurn, whose run
 * method sets up the frame's bookkeeping and calls runFrame; that launches or reuses the engine,
 * opens a thread, checks tool readiness, sends turn/start, follows notifications and settles the
 * result. A stage that fails ends the frame early, but run still does its closing steps. Stages
 * pass thread data along in a FrameThread and keep the rest in members, so their order matters.
 * Session fields such as the thread ID and rollout path are touched here under the session's lock.
 */
#include "codex/turn.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/reconstruction.h"
#include "codex/app_server_client.h"
#include "codex/context.h"
#include "codex/history_items.h"
#include "codex/instructions.h"
#include "codex/launch.h"
#include "codex/live_text.h"
#include "codex/pre_dispatch.h"
#include "codex/requests.h"
#include "codex/spend_session.h"
#include "codex/supervision/credits_cost.h"
#include "codex/supervision/engine_errors.h"
#include "codex/turn_proxy.h"
#include "codex/turn_frame.h"
#include "codex/turn_stages.h"
#include "codex/turn_state.h"
#include "codex/turn_timeline.h"
#include "codex/watchdogs.h"
#include "extensions/skill_sets.h"
#include "feed/codex_items.h"
#include "runtimes/codex_config_recovery.h"
#include "session/history.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

// One shared instance, so frameResult can recognise an interruption by comparing against it
// instead of matching text.
const base::Error& errCodexPromptInterrupted() {
  static const base::Error e("codex prompt interrupted", "codex_prompt_interrupted");
  return e;
}

base::Error codexPartialResponseError(base::Error cause) {
  base::Error e = base::wrap(std::move(cause), "");
  e.withKind(kCodexPartialResponseKind);
  return e;
}

const char* const kCodexStreamSilenceText =
    "The AI stream went silent and the turn was ended. Your progress was saved — please try again.";
const char* const kCodexNoAssistantText = "Codex completed the turn without returning any assistant text.";
const char* const kCodexEngineEndedText =
    "The AI engine stopped unexpectedly. Your progress was saved — please send your message again.";

// The cause goes only to the log; the returned error carries the fixed sentence that the user
// reads.
base::Error codexEngineEndedError(const base::Error& cause) {
  KLOG("[CODEX] app-server ended mid-turn: {}", supervision::codexEngineErrForLog(&cause));
  return base::Error(kCodexEngineEndedText, std::string(kCodexEngineEndedKind));
}

// Looks in params first, then in its nested error object, trying both spellings in each. Values
// that are not strings are skipped, but the first string found is returned trimmed even if it is
// blank, which ends the search. Params that are not an object give an empty result.
std::string codexNotificationErrorDetails(const Json& params) {
  if (!params.is_object()) return "";
  for (const Json* obj : {&params, params.contains("error") ? &params["error"] : nullptr}) {
    if (!obj || !obj->is_object()) continue;
    for (const char* key : {"additionalDetails", "additional_details"}) {
      auto it = obj->find(key);
      if (it != obj->end() && it->is_string()) return base::trimSpaceCopy(it->get_ref<const std::string&>());
    }
  }
  return "";
}

const char* const kCodexApplyPatchThrashStopText =
    "I stopped this turn after three apply_patch refusals. These happen when a patch would change nothing, when the "
    "same patch content is repeated, or when too many consecutive edits land on one script. Earlier edits in this turn "
    "may have changed files and nothing was rolled back — please check the affected scripts and tell me what to "
    "adjust.";

// A blank name falls back to "kavrino", so the list is never empty. For example, a name of spaces
// with credits on gives kavrino and kavrino_harness.
std::vector<std::string> codexRequiredMCPServers(const std::string& kavrinoServerName, bool credits) {
  std::vector<std::string> out = {base::trimSpace(kavrinoServerName).empty() ? std::string("kavrino")
                                                                            : base::trimSpaceCopy(kavrinoServerName)};
  if (credits) out.push_back("kavrino_harness");
  return out;
}

base::Error codexMCPReadinessRefusal(const std::string& server, bool afterRestart, const base::Error& cause) {
  const bool harness = base::trimSpace(server) == "kavrino_harness";
  std::string text = fmt::format("{} are not available {}; refusing to send {}",
                                 harness ? "Kavrino Harness MCP tools" : "Kavrino MCP tools",
                                 afterRestart ? "after restarting the Codex app-server" : "in Codex app-server",
                                 harness ? "a managed credits turn without harness tools" : "a Studio turn without tools");
  return base::wrap(cause, text);
}

// Allows 90 seconds plus 20 per MiB of rollout, capped at 300. A 3 MiB rollout gets 150 seconds,
// and the cap is reached at 10.5 MiB. A size of zero or less gets the base 90.
std::chrono::nanoseconds codexResumeBudget(int64_t rolloutBytes) {
  if (rolloutBytes <= 0) return 90s;
  double mib = static_cast<double>(rolloutBytes) / 1048576.0;
  auto budget = 90s + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(20.0 * mib));
  return std::min<std::chrono::nanoseconds>(budget, 300s);
}

base::Status codexTurn::run(const std::string& promptIn, const std::string& userText,
                            const std::vector<desktopwire::PromptImage>& images) {
  stages_ = std::make_shared<codexTurnStages>(s_.sessionID, base::trimSpace(userText).empty() ? "continuation" : "user");
  // Images alone make this a user frame, although the stage label above still says "continuation"
  // when the text is blank.
  userFrame_ = !base::trimSpace(userText).empty() || !images.empty();
  timeline_ = currentCodexTurnTimeline(s_);
  if (timeline_) {
    timeline_->beginFrame();
    stages_->setTimeline(timeline_);
  }
  {
    std::lock_guard lock(s_.mu);
    sessionKey_ = s_.apiKey;
  }
  spend_ = currentCodexSpendCheckpoint(s_);
  // The fetch closure holds its own copies of the key and the trimmed turn ID, so it needs neither
  // this object nor the session lock when it runs.
  if (credits_ && !base::trimSpace(opts_.billingTurnID).empty()) {
    creditsPrefetch_ = std::make_shared<supervision::kavrinoCreditsPrefetcher>(
        [key = sessionKey_, turn = base::trimSpaceCopy(opts_.billingTurnID)] {
          return supervision::fetchCodexKavrinoCreditsCostForTurn(key, turn);
        });
  }
  startOutput();
  // The result is held rather than returned at once, so the closing steps below also run after a
  // failed frame.
  base::Status r = runFrame(promptIn, userText, images);
  if (dispatchProxy_) dispatchProxy_->clearDispatchWatch(dispatchWatch_);
  settleChildren();
  finishOutput();
  // The guard is null if the launch failed. After an accepted turn/start it has already been
  // stopped, so this call matters for frames that failed in between; the guard's callbacks use
  // this object and must not outlive it.
  if (guard_) guard_->stop();
  stages_->logSummary(r ? "done" : "error");
  return r;
}

base::Status codexTurn::runFrame(const std::string& promptIn, const std::string& userText,
                                 const std::vector<desktopwire::PromptImage>& images) {
  // Clears what an earlier frame left on the session, so a frame that fails early does not report
  // old progress.
  s_.setCodexParentTurnEnded(false);
  s_.SetCodexTurnMadeProgress(false);
  auto framed = codexFramePrompt(promptIn, !images.empty());
  if (!framed) return base::fail(framed.error());
  const std::string prompt = std::move(*framed);
  if (opts_.firstAttempt && opts_.onMessage) sendContent("working_hint", Json{{"label", "Thinking"}});

  const bool forced = consumeCodexForcedContextReconstruction(s_);
  FrameThread frame;
  {
    // Takes one snapshot of the thread ID under the lock; the later stages work from this copy.
    std::lock_guard lock(s_.mu);
    frame.sessionThread = base::trimSpaceCopy(s_.codexThreadID);
    projectDir_ = s_.projectDir;
  }
  if (forced) {
    KLOG("[CODEX] Forced context reconstruction for next turn; starting a fresh thread with reconstructed chat "
         "context");
  }

  // Each stage needs what the one before it set: openThread uses client_, readyThread uses
  // threadID_, and startTurn sends the input that readyThread settled.
  if (auto launched = launchEngine(frame); !launched) return launched;
  if (auto opened = openThread(frame, prompt); !opened) return opened;
  if (auto ready = readyThread(frame, prompt, images); !ready) return ready;
  if (auto started = startTurn(frame, userText, images); !started) return started;

  // Clears the active turn and its watch however the rest of the function exits. It is declared
  // only after startTurn succeeds, since that is where both are set, and it runs after frameResult
  // has finished.
  struct LoopExit {
    codexTurn& t;
    ~LoopExit() {
      t.client_->clearActiveTurn();
      t.client_->stopTurnWatch();
    }
  } loopExit{*this};
  const bool processEnded = followTurn();
  settleFrameEnd(processEnded);
  return frameResult();
}

base::Status codexTurn::launchEngine(FrameThread& frame) {
  // Taken before the client is requested, so a client that started earlier than this must be a
  // reused one.
  const TimePoint frameStart = now();
  stages_->enter("app_server");
  auto launched = ensurePersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority,
                                              opts_.billingTurnID);
  if (!launched) return base::fail(launched.error());
  client_ = launched->client;
  healthLog_ = launched->mcpHealthLogPath;
  frame.reused = client_->startedAtSteady() < frameStart;
  stages_->setReused(frame.reused);
  // Guards the stages before dispatch, with a budget based on the size of the session thread's
  // rollout. It can act on a requested restart or kill the app-server, and startTurn stops it once
  // turn/start is accepted.
  guard_ = codexPreDispatchGuard::start(
      stages_, codexPreDispatchTurnBudget(codexRolloutSizeBytesFast(s_, frame.sessionThread)),
      [this] { return takeCodexPreDispatchRestart(s_); },
      [this](const std::string& reason) { killCodexAppServerForPreDispatch(s_, reason); });
  stages_->enter("thread", fmt::format("app_server_reused={}", frame.reused));
  runtimes::noteCodexConfigRecoveryForTurn(s_, opts_.onMessage, credits_);
  // The user may have stopped the session while the launch was under way. The engine is then
  // retired and the frame ends as interrupted, before any thread is opened.
  if (s_.isKilled()) {
    s_.retireCodexEngineIfCurrent(client_, "stopped_during_launch");
    return base::fail(errCodexPromptInterrupted());
  }
  instructions_ = buildCodexDeveloperInstructions(s_, credits_, {opts_.model});
  // A reused client may still hold notifications from earlier work. They are drained before this
  // frame's first thread request, so followTurn does not take them for its own.
  client_->drainNotifications();
  return {};
}

base::Status codexTurn::openThread(FrameThread& frame, const std::string& prompt) {
  // Thread: the parked prewarm thread when it fits this client, model and tier.
  const bool prewarmParked = s_.IsCodexThreadPrewarmed();
  // Filled by the consume call when a skill set pin has to be released, whether or not the parked
  // thread is reused.
  std::shared_ptr<extensions::userSkillSet> unpin;
  const bool reusePrewarm = s_.consumeCodexPrewarmedThread(client_, opts_.model, opts_.serviceTier, unpin);
  if (unpin) extensions::unpinUserSkillSet(unpin);
  const CodexFrameThreadChoice choice = codexFrameThreadChoice(reusePrewarm, prewarmParked, frame.sessionThread);
  std::string threadID;
  // This path sends no thread request, so frame.result gets no thread data and the rollout path
  // below stays as it was.
  if (choice.reuseParked) {
    KLOG("[PREWARM] Reusing live prewarmed thread {} directly (no thread/resume)", base::goQuote(frame.sessionThread));
    threadID = frame.sessionThread;
    frame.input = buildCodexPromptInput(s_, threadID, prompt);
  } else {
    // The choice replaces the session's thread ID here. readyThread later compares against this
    // value to tell a resumed thread from a new one.
    frame.sessionThread = choice.resume;
    auto setup = setUpThread(frame.sessionThread, prompt);
    if (!setup) return base::fail(setupError(setup.error()));
    frame.input = setup->input;
    frame.result = setup->result;
    threadID = codexAppServerThreadID(frame.result);
    if (threadID.empty()) {
      logHealth();
      return base::fail("codex app-server did not return a thread id");
    }
  }
  recordThread(threadID);
  const Json& threadResult = frame.result;
  if (std::string rollout = base::trimSpaceCopy(threadResult.is_object() && threadResult.contains("thread") &&
                                                        threadResult["thread"].is_object()
                                                    ? feed::codexFieldString(threadResult["thread"], {"path"})
                                                    : std::string());
      !rollout.empty()) {
    // The path is stored together with its thread ID, so a reader can tell which thread it belongs
    // to.
    std::lock_guard lock(s_.mu);
    s_.codexRolloutPathThread = threadID;
    s_.codexRolloutPath = rollout;
  }
  return {};
}

base::Status codexTurn::readyThread(FrameThread& frame, const std::string& prompt,
                                    const std::vector<desktopwire::PromptImage>& images) {
  // Counts as resumed only if a thread was asked for and the engine is now on that same ID. Asking
  // for A and getting B is a fresh thread.
  const bool resumed = !frame.sessionThread.empty() && threadID_ == frame.sessionThread;
  stages_->enter("mcp_ready", fmt::format("thread_resumed={}", resumed));
  if (timeline_) timeline_->noteFrameFacts(frame.reused, resumed, 0);
  if (!base::trimSpace(opts_.mcpConfigPath).empty()) {
    if (auto st = mcpReadinessGate(prompt, frame.input); !st) return base::fail(setupError(st.error()));
  }
  // A rebuilt context travels as thread items when the engine takes them; else inline.
  if (frame.input != prompt &&
      injectCodexReconstructedHistory(
          s_,
          [this](const std::string& method, const Json& p, std::chrono::milliseconds timeout) {
            return client_->sendRequestWithTimeout(method, p, timeout);
          },
          threadID_, prompt, images)) {
    // The rebuilt context is now in the thread, so only the bare prompt is sent; keeping the
    // longer input would give the model the context twice. If injection fails, the input stays as
    // it is and carries the context inline.
    frame.input = prompt;
  }
  return {};
}

base::Status codexTurn::startTurn(FrameThread& frame, const std::string& userText,
                                  const std::vector<desktopwire::PromptImage>& images) {
  Json params = codexTurnStartParams(threadID_, buildCodexAppServerTurnInput(frame.input, images), opts_, credits_);
  // Last check for a stop before the request goes out.
  if (s_.isKilled()) return base::fail(errCodexPromptInterrupted());
  stages_->enter("turn_start");
  if (credits_) {
    std::lock_guard lock(s_.mu);
    dispatchProxy_ = s_.codexTurnProxy;
  }
  if (dispatchProxy_) {
    dispatchWatch_ = std::make_shared<codexDispatchWatch>(stages_);
    dispatchProxy_->setDispatchWatch(dispatchWatch_);
  }
  // Set before the request is sent, so the recorded time comes before anything the engine does for
  // this turn.
  recovery_->path = feed::codexFieldString(feed::codexField(frame.result, {"thread"}), {"path"});
  recovery_->requestedAt = std::chrono::system_clock::now();
  auto started = client_->sendRequest("turn/start", params);
  if (!started) {
    logHealth();
    return base::fail(setupError(started.error()));
  }
  guard_->stop();
  stages_->enter("await_dispatch");
  {
    std::lock_guard lock(s_.mu);
    // Set only once the engine has accepted the turn; a refused turn/start leaves it unchanged.
    s_.hasHistory = true;
  }
  // A continuation with neither text nor images adds no user entry to the history.
  if (s_.history && (!base::trimSpace(userText).empty() || !images.empty())) {
    s_.history->Append(session::userTextEntry(claude::formatPromptForHistory(userText, images)));
  }
  // Failures the launch already saw reach this turn's chat.
  client_->emitPendingMCPStartupFailures(opts_.onMessage);
  // Both IDs start out equal. If the engine returned none, no active turn is set here, and
  // settleFrameEnd may later take the ID from the client.
  initialTurnID_ = trackedTurnID_ = codexAppServerTurnID(*started);
  if (!initialTurnID_.empty()) client_->setActiveTurn(threadID_, initialTurnID_);
  client_->startTurnWatch(s_.killedChan());
  return {};
}

// Handles events until the turn fails or completes, which returns false. Returns true only when
// the engine's queue has closed and been emptied first.
bool codexTurn::followTurn() {
  const TimePoint loopStart = now();
  // All the timers start from the same moment, so the first watchdog tick measures silence from
  // the start of the loop.
  lastEvent_ = lastProgress_ = lastWork_ = lastParentActivity_ = dispatchWaitStart_ = loopStart;
  diagnostics_.setTurnStarted(loopStart);
  const auto tickPeriod = codexWatchdogTickPeriod();
  TimePoint nextTick = loopStart + tickPeriod;
  while (!turnError_ && !turnCompleted_) {
    auto& queue = client_->notifications();
    if (reconcileAnswer_) {
      if (auto answer = reconcileAnswer_->tryReceive()) {
        handleReconcile(*answer);
        // Goes back to the loop condition, because the answer may have ended the turn.
        continue;
      }
    }
    // A pending reconcile is polled while waiting for the engine.
    auto wait = std::max<std::chrono::nanoseconds>(nextTick - now(), 0ns);
    // With a reconcile pending, a tick due in 400 ms is waited for in steps of at most 50 ms. An
    // overdue tick gives a wait of zero.
    if (reconcileAnswer_) wait = std::min<std::chrono::nanoseconds>(wait, 50ms);
    if (auto n = queue.receiveFor(wait)) {
      handle(n->Method, n->Params);
      // Recycling moves the notification away, so it has to come after handle has finished with
      // its params.
      client_->recycleNotification(std::move(*n));
      continue;
    }
    // A closed queue may still hold the last events, so both conditions are needed before the
    // engine counts as ended.
    if (queue.closed() && queue.size() == 0) return true;
    // Reached only when no notification was received, so waiting events are handled before the
    // watchdog runs. The next tick is timed from the end of this one, so a slow tick does not
    // cause a burst.
    if (now() >= nextTick) {
      tick();
      nextTick = now() + tickPeriod;
    }
  }
  return false;
}

void codexTurn::settleFrameEnd(bool processEnded) {
  if (processEnded && !turnError_) {
    // A stop by the user takes precedence over an engine error, since stopping can itself end the
    // engine's output.
    if (s_.isKilled()) {
      endError(errCodexPromptInterrupted());
    } else {
      // The ID must be read before clearActiveTurn on the next line discards it.
      if (trackedTurnID_.empty()) trackedTurnID_ = client_->activeTurn().second;
      client_->clearActiveTurn();
      // Gives the engine's stream up to two seconds to finish before processError is consulted.
      client_->waitForStreamEnd(2s);
      if (auto pe = client_->processError()) {
        endError(codexEngineEndedError(*pe));
      } else {
        // Without a process error, streamed text that was never emitted can still serve as the
        // answer. The flag is tested again after the flush, and only a turn still without an
        // answer becomes an error.
        if (!answerEmitted_) flushStreamedTexts();
        if (!answerEmitted_) endError(base::Error(kCodexNoAssistantText));
      }
    }
  }
  // Must follow the flush above, which may still need the streamed text.
  if (liveText_) liveText_->discardOpen();
  // Output covers anything shown to the user, including plain hints and activity. Progress is
  // stricter: it needs an answer, a progress hint or an item that did not come from the user.
  s_.SetCodexTurnEmittedOutput(answerEmitted_ || hintEmitted_ || activityShown_);
  s_.SetCodexTurnMadeProgress(answerEmitted_ || progressHintEmitted_ || nonUserItemSeen_);
  if (!turnError_) {
    // A process error counts only if the turn had not completed; an engine that dies after
    // completion does not spoil a finished turn.
    if (auto pe = client_->processError(); pe && !turnCompleted_) endError(codexEngineEndedError(*pe));
  }
  // An engine whose output ended, or that can take no more requests, is never reused.
  if (processEnded || !client_->isAlive()) s_.retireCodexEngineIfCurrent(client_, "engine_output_ended");
}

base::Status codexTurn::frameResult() {
  // Interruption is tested first, so a stopped session reports it even if another error was set.
  // An answer already shown is still kept in the history.
  if (s_.isKilled() || (turnError_ && turnError_->is(errCodexPromptInterrupted()))) {
    if (answerEmitted_) recordAssistantHistory();
    return base::fail(errCodexPromptInterrupted());
  }
  if (turnError_ && turnError_->kind() != kCodexGatewayRefusalKind) {
    // A refusal the gateway explained reads as its sentence, never as the engine's copy of
    // the raw answer.
    if (auto refusal = gatewayRefusal()) {
      KLOG("[CODEX] turn error replaced by the gateway's refusal: {}", supervision::codexEngineErrForLog(&*turnError_));
      turnError_ = *refusal;
    }
  }
  if (turnError_) {
    logHealth();
    // The failure decides three things together: the error returned, whether stderr is logged, and
    // whether a partial answer is recorded.
    CodexFrameFailure failure =
        codexFrameFailure(*turnError_, base::trimSpaceCopy(client_->stderrSummary()), answerEmitted_);
    // These texts are what the user reads; the engine's own output goes to the log.
    if (failure.stderrToLog) KLOG("[CODEX] app-server stderr: {}", client_->stderrSummaryForLog());
    if (failure.recordAnswer) recordAssistantHistory();
    return base::fail(std::move(failure.error));
  }
  return postTurn();
}

// Builds a new codexTurn for each call, so timers, flags and turn IDs from one attempt do not
// carry over to the next. The save frame is started first, before anything in the turn can run.
base::Status runCodexPromptOnce(session::ClaudeSession& s, const std::string& prompt, const std::string& userText,
                                const std::vector<desktopwire::PromptImage>& images, bool credits,
                                codexTurnOptions options) {
  s.startCodexTurnEndSaveFrame();
  codexTurn turn(s, credits, std::move(options));
  return turn.run(prompt, userText, images);
}

}  // namespace kavrino::codex
