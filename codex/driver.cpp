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
#include "codex/turn.h"
#include "codex/turn_timeline.h"
#include "codex/supervision/engine_errors.h"
#include "codex/spend_session.h"
#include "codex/supervision/spend_checkpoint.h"
#include "desktop/mcp_config_file.h"
#include "desktop/normalize.h"
#include "desktop/prompt_handler.h"
#include "sourcecontrol/turn_end_notices.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

namespace {

const char* const kNeverReachedModelNote =
    "Internal runtime note: the previous attempt to answer the user's last message never reached the model. Nothing "
    "was done yet. Respond to the user's last message now.";

const char* const kStreamContinuationNote =
    "Internal runtime note: the connection to the model dropped in the middle of your last response. Everything "
    "completed before the drop (tool calls, edits, messages) is already in this thread.\n\n"
    "Continue the user's request from where you left off. Do not redo steps that succeeded and do not repeat text "
    "you already sent; if you are unsure whether the last step finished, check the current state first.";

std::string driverDurationText(std::chrono::nanoseconds d) {
  return base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Waits d or until the chat's stop fires; true when it fired.
bool driverWaitOrStopped(session::ClaudeSession& s, std::chrono::nanoseconds d) { return s.killedChan()->waitFor(d); }

bool driverStopped(session::ClaudeSession& s) { return s.isKilled(); }

void driverClearThread(session::ClaudeSession& s) {
  s.SetCodexThreadID("");
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
}

}  // namespace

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
      s.codexPersistentBillingTurnID == launchTurnID && desktop::mcpConfigFileUsable(s.codexPersistentMCPPath)) {
    return s.codexPersistentMCPPath;
  }
  return requested;
}

namespace {
base::Status runCodexPromptTimed(session::ClaudeSession& s, const desktop::CodexPromptArgs& req,
                                 const session::StreamCallback& emit);
}  // namespace

// The turn timeline of a credits prompt wraps the whole prompt: every message to the
// desktop passes it first, and it is reported on every way out.
base::Status RunCodexPrompt(session::ClaudeSession& s, const desktop::CodexPromptArgs& req,
                            const session::StreamCallback& emit) {
  // The remote switch is read once per prompt and holds for all of its frames; only
  // credits prompts keep a timeline.
  const bool timelineEnabled = snapshotFirstOutputSwitch(s).timeline && req.credits;
  auto timeline = startCodexTurnTimeline(s, req.credits, timelineEnabled);
  const std::string identity = codexTurnIdentityForTimeline(s, req.credits);
  if (!timeline) return runCodexPromptTimed(s, req, emit);
  session::StreamCallback timed = [timeline, emit](desktopwire::StreamMessage m) {
    timeline->noteOutput(m.Type, m.Content);
    if (emit) emit(std::move(m));
  };
  base::Status r = runCodexPromptTimed(s, req, timed);
  finishCodexTurnTimeline(s, timeline, identity.empty() ? codexKavrinoCreditsBillingTurnID(s, req.credits) : identity,
                          req.model, desktop::normalizeKavrinoCreditRoutePriority(req.creditRoutePriority),
                          r ? std::nullopt : std::optional<base::Error>(r.error()));
  return r;
}

namespace {
base::Status runCodexPromptTimed(session::ClaudeSession& s, const desktop::CodexPromptArgs& req,
                                 const session::StreamCallback& emit) {
  s.SetCodexUserTurnStartedAt(std::chrono::steady_clock::now());
  s.SetCodexUserTurnStartedWall(base::clock().wallNow());
  s.resetCodexTurnEndSave();
  s.setCodexParentTurnEnded(false);
  // The prompt's frozen switch (taken by RunCodexPrompt, once per prompt).
  if (currentFirstOutputSwitch(s).startup) noteCodexUsedOnThisMachine();
  resetCodexPreDispatchRestart(s);
  // An engine a stuck error still holds is stopped on every way out.
  std::optional<base::Error> lastErr;
  struct StallStop {
    session::ClaudeSession& s;
    std::optional<base::Error>& err;
    ~StallStop() {
      if (err) stopCodexEngineAfterStall(s, *err);
    }
  } stallStop{s, lastErr};

  auto [waited, finished] = s.WaitForCodexPrewarm(codexBudget(170s));
  if (auto timeline = currentCodexTurnTimeline(s)) timeline->notePrewarmWait(waited);
  if (waited > 0ns) {
    KLOG("[PREWARM] First prompt waited {} for in-flight prewarm (session={})", driverDurationText(waited), s.sessionID);
  }
  if (!finished) {
    return base::fail(base::Error(
        fmt::format("Couldn't start the chat: the AI engine was still starting after {}. Nothing was sent to the "
                    "model and no credits were used. Please send your message again; if it keeps happening, restart "
                    "Kavrino Studio. (thread_setup_failed)",
                    base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(codexBudget(170s)))),
        "thread_setup_failed"));
  }
  {
    std::shared_ptr<extensions::userSkillSet> unpin;
    s.discardCodexPrewarmedThreadOnSkillsChange(unpin);
    if (unpin) desktop::turnHooks().unpinUserSkillSet(unpin);
  }
  const std::string billingTurnID = codexKavrinoCreditsBillingTurnID(s, req.credits);
  desktop::CodexTurnCarriers carriers = prepareCodexTurnCarriers(s, req.credits, billingTurnID, s.GetMessageIndex());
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
  struct StrictReset {
    session::ClaudeSession& s;
    ~StrictReset() { s.SetStrictCodexRewindResume(false); }
  } strictReset{s};

  int routeRetries = 3;
  auto routeDelay = codexBudget(2s);
  bool transparentRetryUsed = false;
  bool preDispatchRestartDone = false;

  for (size_t i = 0;; ++i) {
    if (i >= candidates.size()) return base::fail("codex prompt failed: exhausted model fallbacks");
    const std::string candidate = candidates[i];
    codexTurnOptions opts;
    opts.mcpConfigPath = mcpConfigPath;
    opts.model = candidate;
    opts.reasoningLevel = desktop::normalizeRequestedReasoningLevelForMode("codex", candidate, req.reasoningLevel,
                                                                           req.credits);
    opts.serviceTier = desktop::normalizeRequestedServiceTier("codex", candidate, req.serviceTier);
    opts.routePriority = req.creditRoutePriority;
    opts.billingTurnID = billingTurnID;
    opts.onMessage = emit;
    opts.allowContinuations = true;
    std::string threadAtStart;
    {
      std::lock_guard lock(s.mu);
      threadAtStart = base::trimSpaceCopy(s.codexThreadID);
    }
    auto attempt = [&](bool first) {
      codexTurnOptions o = opts;
      o.firstAttempt = first;
      return runCodexPromptOnce(s, promptInput, req.prompt, req.images, req.credits, o);
    };
    // The chat now runs on this candidate.
    auto succeeded = [&]() -> base::Status {
      std::lock_guard lock(s.mu);
      s.codexModel = base::trimSpaceCopy(candidate);
      return {};
    };
    base::Status r = attempt(i == 0);
    if (r) return succeeded();
    base::Error err = r.error();

    while (routeRetries > 0 && !driverStopped(s) && isCodexKavrinoRouteUnavailableError(&err) &&
           !s.GetCodexTurnEmittedOutput()) {
      --routeRetries;
      KLOG("[CODEX] Kavrino route temporarily unavailable (model={}); retrying in {} ({} retries left): {}",
           base::goQuote(candidate), driverDurationText(routeDelay), routeRetries, supervision::codexEngineErrForLog(&err));
      if (driverWaitOrStopped(s, routeDelay)) return base::fail(err);
      r = attempt(false);
      if (r) return succeeded();
      err = r.error();
      routeDelay *= 2;
    }

    lastErr = err;
    if (auto stuck = codexPreDispatchStuckOf(err);
        stuck && !preDispatchRestartDone && !driverStopped(s) &&
        codexPreDispatchRetryAllowed(err, s.GetCodexTurnEmittedOutput()) &&
        (stuck->resend || (!stuck->restartUsed && takeCodexPreDispatchRestart(s)))) {
      preDispatchRestartDone = true;
      std::string thread;
      {
        std::lock_guard lock(s.mu);
        thread = s.codexThreadID;
      }
      if (stuck->resend) {
        KLOG("[CODEX][PRE-DISPATCH] app-server was restarted during turn/start; resending once (model={} thread={})",
             base::goQuote(candidate), base::goQuote(thread));
        // The killed engine is retired and reaped first, so the resend always launches a
        // new one instead of writing to a pipe that is closing.
        stopCodexEngineAfterStall(s, err);
        session::CodexEngineClientPtr killed;
        {
          std::lock_guard lock(s.mu);
          killed = s.codexClient;
        }
        stopCodexEngine(s, killed, "pre_dispatch_resend");
        if (driverStopped(s)) return base::fail(errCodexPromptInterrupted());
      } else {
        KLOG("[CODEX][PRE-DISPATCH] restarting the app-server once and resending (model={} thread={}): {}",
             base::goQuote(candidate), base::goQuote(thread), supervision::codexEngineErrForLog(&err));
        stopCodexEngineAfterStall(s, err);
        if (driverStopped(s)) return base::fail(errCodexPromptInterrupted());
        auto relaunched = restartPersistentCodexClient(s, mcpConfigPath, req.credits, req.creditRoutePriority,
                                                       billingTurnID);
        if (!relaunched) {
          KLOG("[CODEX][PRE-DISPATCH] app-server restart failed: {}",
               supervision::codexEngineErrForLog(&relaunched.error()));
          return base::fail(err);
        }
        if (driverStopped(s)) {
          session::CodexEngineClientPtr current;
          {
            std::lock_guard lock(s.mu);
            current = s.codexClient;
          }
          stopCodexEngine(s, current, "stopped_during_relaunch");
          return base::fail(errCodexPromptInterrupted());
        }
      }
      if (stuck->accepted) {
        r = runCodexPromptOnce(s, kNeverReachedModelNote, "", {}, req.credits, opts);
      } else {
        r = attempt(false);
      }
      if (r) return succeeded();
      err = r.error();
      lastErr = err;
    }
    if (codexPreDispatchStuckOf(err)) return base::fail(err);

    if (!transparentRetryUsed && !driverStopped(s) && isCodexStreamDisconnectError(&err) && !s.GetCodexTurnEmittedOutput()) {
      transparentRetryUsed = true;
      KLOG("[CODEX] Stream disconnected with no output emitted (model={}); retrying turn once transparently: {}",
           base::goQuote(candidate), supervision::codexEngineErrForLog(&err));
      r = attempt(false);
      if (r) return succeeded();
      err = r.error();
    }

    std::string threadNow;
    bool reconstructable;
    {
      std::lock_guard lock(s.mu);
      threadNow = s.codexThreadID;
    }
    reconstructable = codexSessionReconstructable(s);
    if (!driverStopped(s) && shouldContinueCodexAfterStreamDisconnect(&err, s.GetCodexTurnEmittedOutput(), threadNow)) {
      codexStreamContinuationHooks hooks;
      hooks.madeProgress = [&] { return s.GetCodexTurnMadeProgress(); };
      hooks.wait = [&](std::chrono::nanoseconds d) { return driverWaitOrStopped(s, d); };
      hooks.retry = [&](int n, const base::Error& e) {
        KLOG("[CODEX] Stream disconnected mid-turn (model={} thread={}); continuing on the same thread ({}/{}): {}",
             base::goQuote(candidate), base::goQuote(threadNow), n, 2, supervision::codexEngineErrForLog(&e));
        if (emit) {
          desktopwire::StreamMessage m;
          m.Type = "working_hint";
          m.Content = R"({"label":"Reconnecting"})";
          emit(std::move(m));
        }
      };
      hooks.run = [&] {
        return runCodexPromptOnce(s, kStreamContinuationNote, "", {}, req.credits, opts);
      };
      base::Status c = continueCodexAfterStreamDisconnect(err, hooks);
      return c ? succeeded() : c;
    }
    if (!threadAtStart.empty() && reconstructable && classifyCodexResumeFailure(&err) == "definitive") {
      if (strictRewind) {
        KLOG("[CODEX][REWIND] Strict rewind resume failed for thread={} model={}: {}", base::goQuote(threadAtStart),
             base::goQuote(candidate), supervision::codexEngineErrForLog(&err));
        return base::fail(base::wrap(err, "Codex rewind failed to resume the cloned thread. Kavrino blocked fallback "
                                          "reconstruction to avoid leaking prior context. Original error"));
      }
      KLOG("[CODEX][RECONSTRUCT] firing trigger=turn_error class={} model={} thread={} rollout_bytes={} reason={}",
           "definitive", base::goQuote(candidate), base::goQuote(threadAtStart), 0,
           supervision::codexEngineErrForLog(&err));
      driverClearThread(s);
      s.forceContextReconstruction = true;
      r = attempt(false);
      if (r) return {};
      err = r.error();
    }

    if (isCodexChatGPTAccountModelError(&err)) {
      candidates = insertChatGPTAccountRecoveryAfterFailedCandidate(candidates, i);
    } else {
      return base::fail(err);
    }
    if (i + 1 >= candidates.size()) return base::fail(err);
    KLOG("[CODEX] Model {} unavailable, falling back to {}", base::goQuote(candidate), base::goQuote(candidates[i + 1]));
    driverClearThread(s);
  }
}
}  // namespace

}  // namespace kavrino::codex
