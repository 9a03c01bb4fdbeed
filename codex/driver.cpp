/*
 * Runs one user prompt on the Codex engine and decides after a failed attempt whether to try
 * again, in which way and on which model. RunCodexPrompt wraps the caller's callback for the
 * timeline and calls runCodexPromptTimed, which sets up the per-prompt state and walks the model
 * candidates. Each driverCandidate makes an attempt, then its error goes through retryBusyRoute,
 * recoverStuckPreDispatch, retryDroppedStream and recoverThread in that order. Retry allowances
 * sit in driverPrompt and are shared by the candidates; the thread id and engine client sit in the
 * session, where s.mu guards the direct reads made here.
 */
#include "codex/driver.h"

#include "codex/first_output_switch.h"
#include "codex/launch_warmup.h"

#include <chrono>

#include "base/clock.h"
#include "base/quote.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/session.h"
#include "codex/carriers.h"
#include "codex/context.h"
#include "codex/first_output_switch.h"
#include "codex/error_texts.h"
#include "codex/first_output_switch.h"
#include "codex/launch.h"
#include "codex/models.h"
#include "codex/pre_dispatch.h"
#include "codex/prompt_recovery.h"
#include "codex/turn.h"
#include "codex/turn_timeline.h"
#include "codex/supervision/engine_errors.h"
#include "codex/spend_session.h"
#include "codex/supervision/spend_checkpoint.h"
#include "agentenv/mcp_config_file.h"
#include "agentenv/normalize.h"
#include "extensions/skill_sets.h"
#include "sourcecontrol/turn_end_notices.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

// Sent in place of the prompt when the stuck turn had already been accepted. It points at the
// user's last message instead of repeating it, so it needs a thread that already holds that
// message.
const char* const kNeverReachedModelNote =
    "Internal runtime note: the previous attempt to answer the user's last message never reached the model. Nothing "
    "was done yet. Respond to the user's last message now.";

// Sent by continueOnThread with an empty user prompt and no images. The completed part of the turn
// is expected on the thread, so the text asks for the rest and not for a new start.
const char* const kStreamContinuationNote =
    "Internal runtime note: the connection to the model dropped in the middle of your last response. Everything "
    "completed before the drop (tool calls, edits, messages) is already in this thread.\n\n"
    "Continue the user's request from where you left off. Do not redo steps that succeeded and do not repeat text "
    "you already sent; if you are unsure whether the last step finished, check the current state first.";

// Cuts the time down to whole milliseconds before formatting: 2,000,900,000 ns is formatted as
// 2000 ms.
std::string driverDurationText(std::chrono::nanoseconds d) {
  return base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Waits d or until the chat's stop fires; true when it fired.
bool driverWaitOrStopped(session::ClaudeSession& s, std::chrono::nanoseconds d) { return s.killedChan()->waitFor(d); }

bool driverStopped(session::ClaudeSession& s) { return s.isKilled(); }

// Makes the next attempt begin without the old thread. Called before a rebuild and before moving
// to another model, in both cases ahead of the attempt that must not resume it.
void driverClearThread(session::ClaudeSession& s) {
  s.SetCodexThreadID("");
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
}

}  // namespace

// Session id and index are copied under one lock so that they belong to the same moment. Session
// "abc" at index 4 gives "abc:4"; a blank id or index 0 gives the clock form. As the clock form
// changes from call to call, runCodexPromptTimed calls this once and hands the string to its
// attempts.
std::string codexKavrinoCreditsBillingTurnID(session::ClaudeSession& s, bool credits) {
  if (!credits) return "";
  std::string session;
  int64_t index;
  {
    std::lock_guard lock(s.mu);
    session = base::trimSpaceCopy(s.sessionID);
    index = s.messageIndex;
  }
  if (!session.empty() && index > 0) return fmt::format("{}:{}", session, index);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("codex:{}", ns.count());
}

std::string codexPromptMCPConfig(session::ClaudeSession& s, const std::string& requested, const std::string& launchTurnID) {
  std::lock_guard lock(s.mu);
  // User MCP servers are not part of a launch yet, so any two configurations declare the
  // same ones.
  if (s.codexPersistentRunning && s.codexClient && s.codexPersistentApiKey == s.apiKey &&
      s.codexPersistentBillingTurnID == launchTurnID && agentenv::mcpConfigFileUsable(s.codexPersistentMCPPath)) {
    return s.codexPersistentMCPPath;
  }
  return requested;
}

namespace {
base::Status runCodexPromptTimed(session::ClaudeSession& s, const CodexPromptArgs& req,
                                 const session::StreamCallback& emit);
}  // namespace

// The turn timeline of a credits prompt wraps the whole prompt: every message to the
// desktop passes it first, and it is reported on every way out.
base::Status RunCodexPrompt(session::ClaudeSession& s, const CodexPromptArgs& req,
                            const session::StreamCallback& emit) {
  // The remote switch is read once per prompt and holds for all of its frames; only
  // credits prompts keep a timeline.
  const bool timelineEnabled = snapshotFirstOutputSwitch(s).timeline && req.credits;
  auto timeline = startCodexTurnTimeline(s, req.credits, timelineEnabled);
  // Taken before the prompt runs. If it is empty, the id is worked out after the prompt has ended,
  // when the timeline is reported.
  const std::string identity = codexTurnIdentityForTimeline(s, req.credits);
  if (!timeline) return runCodexPromptTimed(s, req, emit);
  session::StreamCallback timed = [timeline, emit](desktopwire::StreamMessage m) {
    // The message is noted before it is moved on, since its fields can't be relied on after the
    // move. Output is counted even when the caller passed no callback.
    timeline->noteOutput(m.Type, m.Content);
    if (emit) emit(std::move(m));
  };
  // The result is held back until the timeline is finished, so success and failure are both
  // reported; on success the error argument is nullopt.
  base::Status r = runCodexPromptTimed(s, req, timed);
  finishCodexTurnTimeline(s, timeline, identity.empty() ? codexKavrinoCreditsBillingTurnID(s, req.credits) : identity,
                          req.model, agentenv::normalizeKavrinoCreditRoutePriority(req.creditRoutePriority),
                          r ? std::nullopt : std::optional<base::Error>(r.error()));
  return r;
}

namespace {

// What holds across all attempts of one prompt: its inputs and the retries it has used.
struct driverPrompt {
  // The session, request, callback and lastErr are references into runCodexPromptTimed's frame or
  // its caller's, so this struct must not outlive that call.
  session::ClaudeSession& s;
  const CodexPromptArgs& req;
  const session::StreamCallback& emit;
  std::string billingTurnID;
  std::string mcpConfigPath;
  std::string promptInput;
  bool strictRewind = false;
  std::optional<base::Error>& lastErr;  // the error a stuck engine is stopped for on the way out
  // Counted for the whole prompt, not for each model: if the first candidate uses two retries, the
  // next one has a single retry left.
  int routeRetries = 3;
  // Doubled after each failed retry and carried over to the next candidate. Where codexBudget
  // leaves 2s unchanged, the waits are 2, 4 and 8 seconds.
  std::chrono::nanoseconds routeDelay = codexBudget(2s);
  bool transparentRetryUsed = false;
  bool preDispatchRestartDone = false;
};

// The attempts of a prompt on one model candidate. Each recovery step either ends the
// prompt (its result) or leaves err as the error the next step looks at.
class driverCandidate {
 public:
  // Builds the options that the attempts of this candidate share. Reasoning level and service tier
  // are normalised again for each candidate because both depend on the model. The thread id is
  // recorded before the first attempt, so recoverThread can compare it with the id the session
  // holds after a failure.
  driverCandidate(driverPrompt& p, std::string candidate) : p_(p), s_(p.s), candidate_(std::move(candidate)) {
    const auto& req = p_.req;
    opts_.mcpConfigPath = p_.mcpConfigPath;
    opts_.model = candidate_;
    opts_.reasoningLevel = agentenv::normalizeRequestedReasoningLevelForMode("codex", candidate_, req.reasoningLevel,
                                                                            req.credits);
    opts_.serviceTier = agentenv::normalizeRequestedServiceTier("codex", candidate_, req.serviceTier);
    opts_.routePriority = req.creditRoutePriority;
    opts_.billingTurnID = p_.billingTurnID;
    opts_.onMessage = p_.emit;
    opts_.allowContinuations = true;
    std::lock_guard lock(s_.mu);
    threadAtStart_ = base::trimSpaceCopy(s_.codexThreadID);
  }

  base::Status attempt(bool first) {
    // The flag is set on a copy, so opts_ stays as the constructor left it for the runs that pass
    // it directly. Only the first attempt on the first candidate gets true.
    codexTurnOptions o = opts_;
    o.firstAttempt = first;
    return runCodexPromptOnce(s_, p_.promptInput, p_.req.prompt, p_.req.images, p_.req.credits, o);
  }
  // The chat now runs on this candidate.
  base::Status succeeded() {
    std::lock_guard lock(s_.mu);
    s_.codexModel = base::trimSpaceCopy(candidate_);
    return {};
  }

  std::optional<base::Status> retryBusyRoute(base::Error& err);
  std::optional<base::Status> recoverStuckPreDispatch(base::Error& err);
  std::optional<base::Status> retryDroppedStream(base::Error& err);
  std::optional<base::Status> recoverThread(base::Error& err);

 private:
  // Taken afresh for each decision, because a retry can change both the stop state and whether the
  // turn has emitted output.
  CodexAttemptFailure failure(const base::Error& err) {
    const bool stopped = driverStopped(s_);
    return {.err = err, .stopped = stopped, .emittedOutput = s_.GetCodexTurnEmittedOutput()};
  }
  // The killed engine is retired and reaped first, so the resend always launches a new one
  // instead of writing to a pipe that is closing.
  std::optional<base::Status> stopForResend(const base::Error& err);
  // Unlike stopForResend, this brings up the new engine itself before returning. For both, nullopt
  // means the resend may go ahead, and a status ends the prompt.
  std::optional<base::Status> restartForResend(const base::Error& err);
  base::Status continueOnThread(const base::Error& err, const std::string& threadNow);

  driverPrompt& p_;
  session::ClaudeSession& s_;
  const std::string candidate_;
  codexTurnOptions opts_;
  std::string threadAtStart_;
};

// Repeats the attempt for as long as the newest error still counts as a busy route with retries
// left. Success ends the prompt; a different error leaves the loop through the condition and is
// handed to the later steps in err.
std::optional<base::Status> driverCandidate::retryBusyRoute(base::Error& err) {
  while (codexRouteRetryDue(failure(err), p_.routeRetries)) {
    --p_.routeRetries;
    KLOG("[CODEX] Kavrino route temporarily unavailable (model={}); retrying in {} ({} retries left): {}",
         base::goQuote(candidate_), driverDurationText(p_.routeDelay), p_.routeRetries,
         supervision::codexEngineErrForLog(&err));
    // A stop during the wait ends the prompt with the route error that caused the wait, without
    // another attempt.
    if (driverWaitOrStopped(s_, p_.routeDelay)) return base::fail(err);
    base::Status r = attempt(false);
    if (r) return succeeded();
    err = r.error();
    p_.routeDelay *= 2;
  }
  return std::nullopt;
}

std::optional<base::Status> driverCandidate::recoverStuckPreDispatch(base::Error& err) {
  CodexPreDispatchRecovery recovery = codexPreDispatchRecoveryFor(failure(err), p_.preDispatchRestartDone);
  // The session's restart allowance is asked for only when a restart was chosen, because && stops
  // early; a resend does not draw on it. A refused restart leaves the stuck error as it was.
  if (recovery == CodexPreDispatchRecovery::restart && !takeCodexPreDispatchRestart(s_))
    recovery = CodexPreDispatchRecovery::none;
  if (recovery == CodexPreDispatchRecovery::none) return std::nullopt;
  auto stuck = codexPreDispatchStuckOf(err);
  // Set before the engine is stopped, so a recovery that fails halfway still counts as used for
  // the rest of the prompt.
  p_.preDispatchRestartDone = true;
  auto end = recovery == CodexPreDispatchRecovery::resend ? stopForResend(err) : restartForResend(err);
  if (end) return end;
  base::Status r;
  // An accepted turn already has the user's message, so only the short note is sent, without
  // images. If the turn was not accepted, the full prompt and its images go out again.
  if (stuck->accepted) {
    r = runCodexPromptOnce(s_, kNeverReachedModelNote, "", {}, p_.req.credits, opts_);
  } else {
    r = attempt(false);
  }
  if (r) return succeeded();
  err = r.error();
  // The exit guard in runCodexPromptTimed reads lastErr, so it must hold the resend's error and
  // not the one whose engine was already stopped above.
  p_.lastErr = err;
  return std::nullopt;
}

std::optional<base::Status> driverCandidate::stopForResend(const base::Error& err) {
  std::string thread;
  {
    std::lock_guard lock(s_.mu);
    thread = s_.codexThreadID;
  }
  KLOG("[CODEX][PRE-DISPATCH] app-server was restarted during turn/start; resending once (model={} thread={})",
       base::goQuote(candidate_), base::goQuote(thread));
  stopCodexEngineAfterStall(s_, err);
  session::CodexEngineClientPtr killed;
  {
    // The client is copied under the lock and stopped after the lock is released, so the stop does
    // not run with s.mu held. It is read after the stall stop, to get whatever client the session
    // still holds then.
    std::lock_guard lock(s_.mu);
    killed = s_.codexClient;
  }
  stopCodexEngine(s_, killed, "pre_dispatch_resend");
  // Checked last, so a stop that arrives while the engine is being shut down still prevents the
  // resend.
  if (driverStopped(s_)) return base::fail(errCodexPromptInterrupted());
  return std::nullopt;
}

std::optional<base::Status> driverCandidate::restartForResend(const base::Error& err) {
  std::string thread;
  {
    std::lock_guard lock(s_.mu);
    thread = s_.codexThreadID;
  }
  KLOG("[CODEX][PRE-DISPATCH] restarting the app-server once and resending (model={} thread={}): {}",
       base::goQuote(candidate_), base::goQuote(thread), supervision::codexEngineErrForLog(&err));
  stopCodexEngineAfterStall(s_, err);
  if (driverStopped(s_)) return base::fail(errCodexPromptInterrupted());
  const auto& req = p_.req;
  auto relaunched =
      restartPersistentCodexClient(s_, p_.mcpConfigPath, req.credits, req.creditRoutePriority, p_.billingTurnID);
  if (!relaunched) {
    KLOG("[CODEX][PRE-DISPATCH] app-server restart failed: {}", supervision::codexEngineErrForLog(&relaunched.error()));
    // The user gets the error that led to the restart; the relaunch error goes only to the log.
    return base::fail(err);
  }
  // The chat can be stopped while the launch is running. The engine that just came up is then
  // stopped here, so it does not stay behind for a prompt that has ended.
  if (driverStopped(s_)) {
    session::CodexEngineClientPtr current;
    {
      std::lock_guard lock(s_.mu);
      current = s_.codexClient;
    }
    stopCodexEngine(s_, current, "stopped_during_relaunch");
    return base::fail(errCodexPromptInterrupted());
  }
  return std::nullopt;
}

std::optional<base::Status> driverCandidate::retryDroppedStream(base::Error& err) {
  if (!codexTransparentRetryDue(failure(err), p_.transparentRetryUsed)) return std::nullopt;
  // Marked before the attempt and kept in the prompt, so a retry spent on one model is also spent
  // for the next.
  p_.transparentRetryUsed = true;
  KLOG("[CODEX] Stream disconnected with no output emitted (model={}); retrying turn once transparently: {}",
       base::goQuote(candidate_), supervision::codexEngineErrForLog(&err));
  base::Status r = attempt(false);
  if (r) return succeeded();
  err = r.error();
  return std::nullopt;
}

// Collects the facts about the thread, lets codexThreadRecoveryFor choose, and carries out the
// choice. Continuing and refusing always end the prompt; a rebuild ends it only on success, and
// otherwise leaves its error for the model check in runCodexPromptTimed.
std::optional<base::Status> driverCandidate::recoverThread(base::Error& err) {
  CodexThreadFacts facts;
  {
    std::lock_guard lock(s_.mu);
    facts.threadNow = s_.codexThreadID;
  }
  facts.reconstructable = codexSessionReconstructable(s_);
  facts.threadAtStart = threadAtStart_;
  facts.strictRewind = p_.strictRewind;
  switch (codexThreadRecoveryFor(failure(err), facts)) {
    case CodexThreadRecovery::continueOnThread:
      return continueOnThread(err, facts.threadNow);
    case CodexThreadRecovery::refuseStrictRewind:
      KLOG("[CODEX][REWIND] Strict rewind resume failed for thread={} model={}: {}", base::goQuote(threadAtStart_),
           base::goQuote(candidate_), supervision::codexEngineErrForLog(&err));
      // A strict rewind ends here and not in a rebuild, because rebuilding could bring back
      // conversation that the rewind was meant to remove. The original error is kept inside the
      // wrapped one.
      return base::fail(base::wrap(err, "Codex rewind failed to resume the cloned thread. Kavrino blocked fallback "
                                        "reconstruction to avoid leaking prior context. Original error"));
    case CodexThreadRecovery::rebuildContext: {
      KLOG("[CODEX][RECONSTRUCT] firing trigger=turn_error class={} model={} thread={} rollout_bytes={} reason={}",
           "definitive", base::goQuote(candidate_), base::goQuote(threadAtStart_), 0,
           supervision::codexEngineErrForLog(&err));
      // The thread must be cleared and the flag set before the attempt; otherwise it would start
      // from the thread that has just failed.
      driverClearThread(s_);
      s_.forceContextReconstruction = true;
      base::Status r = attempt(false);
      if (r) return succeeded();
      err = r.error();
      return std::nullopt;
    }
    case CodexThreadRecovery::none:
      break;
  }
  return std::nullopt;
}

// The retry loop itself is in continueCodexAfterStreamDisconnect; the hooks give it the progress
// check, a wait that a stop can cut short, the notice and the next run. They capture locals by
// reference, so they are valid only during this call. A failure is returned as the end of the
// prompt, so a failed continuation does not move on to another model.
base::Status driverCandidate::continueOnThread(const base::Error& err, const std::string& threadNow) {
  codexStreamContinuationHooks hooks;
  hooks.madeProgress = [&] { return s_.GetCodexTurnMadeProgress(); };
  hooks.wait = [&](std::chrono::nanoseconds d) { return driverWaitOrStopped(s_, d); };
  hooks.retry = [&](int n, const base::Error& e) {
    KLOG("[CODEX] Stream disconnected mid-turn (model={} thread={}); continuing on the same thread ({}/{}): {}",
         base::goQuote(candidate_), base::goQuote(threadNow), n, 2, supervision::codexEngineErrForLog(&e));
    // The hint goes out before the continuation runs, so the desktop can show that the chat is
    // reconnecting.
    if (p_.emit) {
      desktopwire::StreamMessage m;
      m.Type = "working_hint";
      m.Content = R"({"label":"Reconnecting"})";
      p_.emit(std::move(m));
    }
  };
  hooks.run = [&] { return runCodexPromptOnce(s_, kStreamContinuationNote, "", {}, p_.req.credits, opts_); };
  base::Status c = continueCodexAfterStreamDisconnect(err, hooks);
  return c ? succeeded() : c;
}

// The first prompt waits for a prewarm still in flight, within the set-up budget.
base::Status driverAwaitPrewarm(session::ClaudeSession& s) {
  auto [waited, finished] = s.WaitForCodexPrewarm(codexBudget(170s));
  if (auto timeline = currentCodexTurnTimeline(s)) timeline->notePrewarmWait(waited);
  if (waited > 0ns) {
    KLOG("[PREWARM] First prompt waited {} for in-flight prewarm (session={})", driverDurationText(waited), s.sessionID);
  }
  if (!finished) {
    // The text takes its time from the same codexBudget(170s) as the wait above, so the two stay
    // in step. Nothing has been sent to the model at this point.
    return base::fail(base::Error(
        fmt::format("Couldn't start the chat: the AI engine was still starting after {}. Nothing was sent to the "
                    "model and no credits were used. Please send your message again; if it keeps happening, restart "
                    "Kavrino Studio. (thread_setup_failed)",
                    base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(codexBudget(170s)))),
        "thread_setup_failed"));
  }
  {
    // Filled by the discard call when a skill set has to be released; it stays null when there is
    // nothing to unpin. The unpin happens only after that call has returned.
    std::shared_ptr<extensions::userSkillSet> unpin;
    s.discardCodexPrewarmedThreadOnSkillsChange(unpin);
    if (unpin) extensions::unpinUserSkillSet(unpin);
  }
  return {};
}

base::Status runCodexPromptTimed(session::ClaudeSession& s, const CodexPromptArgs& req,
                                 const session::StreamCallback& emit) {
  // The start is kept on two clocks: steady_clock can't jump, so it suits measuring elapsed time,
  // while the wall time can be compared with times from elsewhere.
  s.SetCodexUserTurnStartedAt(std::chrono::steady_clock::now());
  s.SetCodexUserTurnStartedWall(base::clock().wallNow());
  s.resetCodexTurnEndSave();
  s.setCodexParentTurnEnded(false);
  // The prompt's frozen switch (taken by RunCodexPrompt, once per prompt).
  if (currentFirstOutputSwitch(s).startup) noteCodexUsedOnThisMachine();
  resetCodexPreDispatchRestart(s);
  // An engine a stuck error still holds is stopped on every way out.
  std::optional<base::Error> lastErr;
  // Locals are destroyed in reverse order, so this guard runs after StrictReset and SpendFinish
  // but before lastErr goes away. If no error was recorded, it does nothing.
  struct StallStop {
    session::ClaudeSession& s;
    std::optional<base::Error>& err;
    ~StallStop() {
      if (err) stopCodexEngineAfterStall(s, *err);
    }
  } stallStop{s, lastErr};

  if (auto waited = driverAwaitPrewarm(s); !waited) return waited;
  const std::string billingTurnID = codexKavrinoCreditsBillingTurnID(s, req.credits);
  // The order matters: the carriers are built from the billing id, and the configuration choice
  // below compares the id the carriers hold with that of the running engine.
  agentenv::CodexTurnCarriers carriers = prepareCodexTurnCarriers(s, req.credits, billingTurnID, s.GetMessageIndex());
  const std::string mcpConfigPath = codexPromptMCPConfig(s, req.mcpConfigPath, carriers.billingTurnID);
  // One spend checkpoint per credits prompt, kept across its retries and continuations.
  struct SpendFinish {
    session::ClaudeSession& s;
    std::shared_ptr<supervision::codexSpendCheckpoint> checkpoint;
    ~SpendFinish() { finishCodexSpendCheckpoint(s, checkpoint); }
  } spendFinish{s, startCodexSpendCheckpoint(s, req.credits, billingTurnID, req.model, req.creditRoutePriority)};
  s.SetCodexImmediateStopSent(false);
  // What the previous turn's save did goes to the engine with every attempt of this prompt.
  const std::string promptInput = sourcecontrol::codexPromptWithUnsavedScriptsNote(s.sessionID, req.prompt);

  std::vector<std::string> candidates =
      req.credits ? codexKavrinoCreditsModelCandidates(req.model) : codexModelCandidates(req.model);
  bool strictRewind;
  {
    std::lock_guard lock(s.mu);
    strictRewind = s.strictCodexRewindResume;
  }
  // The flag was copied above and is cleared on each way out from here, so a strict rewind applies
  // to this one prompt, whether it succeeds or fails.
  struct StrictReset {
    session::ClaudeSession& s;
    ~StrictReset() { s.SetStrictCodexRewindResume(false); }
  } strictReset{s};

  driverPrompt prompt{.s = s,
                      .req = req,
                      .emit = emit,
                      .billingTurnID = billingTurnID,
                      .mcpConfigPath = mcpConfigPath,
                      .promptInput = promptInput,
                      .strictRewind = strictRewind,
                      .lastErr = lastErr};
  // The size is tested on each round because the body can replace the list with a longer one. The
  // general "exhausted" error comes up only for an empty list, since the check before the fallback
  // returns the real error when no next model exists.
  for (size_t i = 0;; ++i) {
    if (i >= candidates.size()) return base::fail("codex prompt failed: exhausted model fallbacks");
    const std::string name = candidates[i];
    driverCandidate candidate(prompt, name);
    base::Status r = candidate.attempt(i == 0);
    if (r) return candidate.succeeded();
    base::Error err = r.error();
    if (auto end = candidate.retryBusyRoute(err)) return *end;
    // Recorded after the route retries and before the stuck check, so the exit guard sees the
    // error that is still open at that point.
    lastErr = err;
    if (auto end = candidate.recoverStuckPreDispatch(err)) return *end;
    // If the engine is still stuck after its recovery step, the prompt ends here; neither the
    // thread recovery nor another model is tried.
    if (codexPreDispatchStuckOf(err)) return base::fail(err);
    if (auto end = candidate.retryDroppedStream(err)) return *end;
    if (auto end = candidate.recoverThread(err)) return *end;

    // Only a model refused for a ChatGPT account leads to another model. The list may gain entries
    // behind position i, so a prompt that began with one candidate can still have a next one.
    if (isCodexChatGPTAccountModelError(&err)) {
      candidates = insertChatGPTAccountRecoveryAfterFailedCandidate(candidates, i);
    } else {
      return base::fail(err);
    }
    if (i + 1 >= candidates.size()) return base::fail(err);
    KLOG("[CODEX] Model {} unavailable, falling back to {}", base::goQuote(name), base::goQuote(candidates[i + 1]));
    driverClearThread(s);
  }
}
}  // namespace

}  // namespace kavrino::codex
