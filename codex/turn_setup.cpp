// The Codex turn's thread set-up (start, resume with retries and a relaunch, configuration
// recovery) and the readiness gate that refuses a turn whose MCP tools are not there.
#include "codex/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "codex/app_server_client.h"
#include "codex/context.h"
#include "codex/instructions.h"
#include "codex/launch.h"
#include "codex/requests.h"
#include "codex/supervision/engine_errors.h"
#include "runtimes/codex_config_recovery.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_launch_log.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

// Makes threadID the turn's thread in each place that keeps one: this object, the spend checkpoint
// if there is one, the session and the client. They have to change together, so a caller checks
// the id first; restartForServer does so before it calls this.
void codexTurn::recordThread(const std::string& threadID) {
  threadID_ = threadID;
  if (spend_) spend_->setParentThread(threadID);
  s_.SetCodexThreadID(threadID);
  s_.MarkCodexThreadKavrinoCreditsMode(credits_);
  client_->setActiveTurn(threadID, "");
}

// Sends one thread/resume and logs how it went. It neither retries nor changes the turn, so
// startOrResume decides what follows; attempt and stage serve only the log.
base::Result<Json> codexTurn::resumeAttempt(const std::string& threadID, int attempt, const char* stage) {
  // The size of the stored rollout sets the time allowed. It is read anew for each attempt.
  const int64_t rollout = codexRolloutSizeBytesFast(s_, threadID);
  auto budget = codexBudget(codexResumeBudget(rollout));
  auto start = std::chrono::steady_clock::now();
  auto r = client_->sendRequestWithTimeout(
      "thread/resume",
      buildCodexAppServerThreadParams(projectDir_, opts_.model, opts_.serviceTier, credits_, threadID, instructions_),
      budget);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  auto budgetMS = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  if (r) {
    KLOG("[CODEX][RESUME] ok thread={} attempt={} stage={} duration_ms={} rollout_bytes={} budget_ms={}",
         base::goQuote(threadID), attempt, stage, ms, rollout, budgetMS);
  } else {
    KLOG("[CODEX][RESUME] failed thread={} attempt={} stage={} class={} duration_ms={} rollout_bytes={} budget_ms={} "
         "error={}",
         base::goQuote(threadID), attempt, stage, classifyCodexResumeFailure(&r.error()), ms, rollout, budgetMS,
         supervision::codexEngineErrForLog(&r.error()));
  }
  return r;
}

// Gives back a thread to run on, by the mildest means that works: resume, resume again, resume
// after a relaunch, then a new thread. Only the last step overwrites input, so a caller must send
// input as it stands afterwards and not the text it first built. client_ and healthLog_ may also
// have changed by then.
base::Result<Json> codexTurn::startOrResume(const std::string& threadID, const std::string& prompt, std::string& input) {
  if (base::trimSpace(threadID).empty()) {
    return client_->sendRequestWithTimeout(
        "thread/start",
        buildCodexAppServerThreadParams(projectDir_, opts_.model, opts_.serviceTier, credits_, "", instructions_),
        90s);
  }
  auto r = resumeAttempt(threadID, 1, "initial");
  if (r) return r;
  base::Error err = r.error();
  // Asked before any retry, so that a chat open in another window is refused at once instead of
  // being retried and then rebuilt.
  if (auto refusal = resumeConfigRefusal(err, false)) return base::fail(*refusal);
  std::string cls = classifyCodexResumeFailure(&err);
  // Only these two classes are worth another try. A failure of another class skips both retries
  // and goes on to the check before the rebuild.
  if (cls == "transient" || cls == "unknown") {
    r = resumeAttempt(threadID, 2, "in_place_retry");
    if (r) return r;
    err = r.error();
    cls = classifyCodexResumeFailure(&err);
  }
  // Tests the class of the newest error: if the second attempt failed in another class, there is
  // no relaunch.
  if (cls == "transient" || cls == "unknown") {
    KLOG("[CODEX][RESUME] relaunching app-server before final resume attempt thread={} class={}: {}",
         base::goQuote(threadID), cls, supervision::codexEngineErrForLog(&err));
    auto relaunched = restartPersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority,
                                                   opts_.billingTurnID);
    // A failed relaunch isn't returned. The resume error stays in err, and the code below carries
    // on with it.
    if (!relaunched) {
      KLOG("[CODEX][RESUME] app-server relaunch failed thread={}: {}", base::goQuote(threadID),
           supervision::codexEngineErrForLog(&relaunched.error()));
    } else {
      // The client and its health log belong to one launch, so both are replaced; the old log
      // would describe a process no longer in use.
      client_ = relaunched->client;
      healthLog_ = relaunched->mcpHealthLogPath;
      client_->drainNotifications();
      r = resumeAttempt(threadID, 3, "after_relaunch");
      if (r) return r;
      err = r.error();
      cls = classifyCodexResumeFailure(&err);
    }
  }
  if (auto refusal = resumeConfigRefusal(err, true)) return base::fail(*refusal);
  // The pre-dispatch restart is not spent before the first dispatch, so the thread is
  // rebuilt for every class here.
  KLOG("[CODEX][RESUME] RECONSTRUCTING thread={} class={} rollout_bytes={} budget_ms={} reason={}",
       base::goQuote(threadID), cls, 0,
       std::chrono::duration_cast<std::chrono::milliseconds>(codexBudget(codexResumeBudget(0))).count(),
       supervision::codexEngineErrForLog(&err));
  // The new thread knows nothing of the conversation, so the plain prompt is replaced by one built
  // from the session.
  input = buildCodexRecoverableResumeFallbackPrompt(s_, prompt);
  auto started = client_->sendRequestWithTimeout(
      "thread/start",
      buildCodexAppServerThreadParams(projectDir_, opts_.model, opts_.serviceTier, credits_, "", instructions_),
      90s);
  if (started) return started;
  // Reports both failures: the start error is wrapped in a text that names the class and message
  // of the last resume error.
  return base::fail(base::wrap(started.error(), fmt::format("thread resume failed ({}: {}) and starting a replacement "
                                                            "thread also failed",
                                                            cls, err.text())));
}

// True for just two kinds of error, and only if recovery is on for the session's key. Callers that
// mean one kind must test for it themselves.
bool codexTurn::configRecoveryApplies(const base::Error& err) {
  if (!runtimes::isCodexEngineConfigLoadError(&err) && !runtimes::isCodexThreadActiveWriterError(&err)) return false;
  std::string key;
  {
    // The key is copied out so that the session's lock isn't held during the check below.
    std::lock_guard lock(s_.mu);
    key = s_.apiKey;
  }
  return runtimes::codexConfigRecoveryOn(key);
}

// Decides whether a resume error ends the set-up; an empty result means carry on. A configuration
// that doesn't load gives its refusal if there is one; failing that, it ends the set-up only after
// the retries. A thread with another active writer is the reverse: refused before the retries, but
// allowed on to the rebuild after them.
std::optional<base::Error> codexTurn::resumeConfigRefusal(const base::Error& err, bool afterRetries) {
  if (!configRecoveryApplies(err)) return std::nullopt;
  if (runtimes::isCodexEngineConfigLoadError(&err)) {
    if (auto refusal = runtimes::codexConfigRefusal(s_, err)) return refusal;
    // Rebuilding the thread cannot help while the configuration does not load.
    if (afterRetries) return err;
    return std::nullopt;
  }
  if (afterRetries) return std::nullopt;
  return base::wrap(err, "this chat is open in another Codex window; close it there and send your message again")
      .withKind("codex_thread_active_writer");
}

// An empty result means the error wasn't handled here and setUpThread should report it. A filled
// one is final, be it a set-up or an error.
std::optional<base::Result<codexTurn::ThreadSetup>> codexTurn::recoverConfig(const base::Error& err,
                                                                            const std::string& threadID,
                                                                            const std::string& prompt) {
  // configRecoveryApplies also accepts the active-writer error, so the load error has to be tested
  // separately.
  if (!runtimes::isCodexEngineConfigLoadError(&err) || !configRecoveryApplies(err)) return std::nullopt;
  // Handed to the recovery so that it can repeat the set-up on a client of its choosing. client_
  // is switched first because startOrResume sends through it, and the input is built anew for the
  // thread id given.
  auto again = [&](const session::CodexEngineClientPtr& client,
                   const std::string& tid) -> base::Result<runtimes::CodexThreadSetup> {
    client_ = std::static_pointer_cast<codexAppServerClient>(client);
    client_->drainNotifications();
    std::string input = buildCodexPromptInput(s_, tid, prompt);
    auto r = startOrResume(tid, prompt, input);
    if (!r) return base::fail(r.error());
    return runtimes::CodexThreadSetup{client, *r, input};
  };
  auto rec = runtimes::recoverFromCodexUserConfigFailure(s_, err, again, threadID, opts_.mcpConfigPath, credits_,
                                                         opts_.routePriority, opts_.billingTurnID, opts_.onMessage);
  if (!rec.handled) return std::nullopt;
  // With no client to go on with, the error is returned unclassified, falling back to the original
  // one if the recovery gave none.
  if (!rec.client) return base::Result<ThreadSetup>(base::fail(rec.error.value_or(err)));
  client_ = std::static_pointer_cast<codexAppServerClient>(rec.client);
  healthLog_ = rec.mcpHealthLogPath;
  if (rec.error) {
    logHealth();
    return base::Result<ThreadSetup>(base::fail(supervision::codexClassifyThreadSetupError(
        *rec.error, client_->kavrinoMCPName(), healthLog_, credits_)));
  }
  ThreadSetup setup;
  setup.input = rec.prompt;
  setup.result = rec.threadResponse;
  return base::Result<ThreadSetup>(setup);
}

// Builds the input for the thread, then starts or resumes it. startOrResume may replace
// setup.input, so result and input belong together. On failure the configuration recovery comes
// first, and only an error it leaves alone is logged and classified here.
base::Result<codexTurn::ThreadSetup> codexTurn::setUpThread(const std::string& threadID, const std::string& prompt) {
  ThreadSetup setup;
  setup.input = buildCodexPromptInput(s_, threadID, prompt);
  auto r = startOrResume(threadID, prompt, setup.input);
  if (!r) {
    if (auto recovered = recoverConfig(r.error(), threadID, prompt)) return std::move(*recovered);
    logHealth();
    return base::fail(supervision::codexClassifyThreadSetupError(r.error(), client_->kavrinoMCPName(), healthLog_,
                                                                 credits_));
  }
  setup.result = *r;
  return setup;
}

// Succeeds if the server lists its tools in time, or if the wait was inconclusive but this
// launch's health log shows that it has served tools. In the second case a slow answer alone
// doesn't stop the turn.
base::Status codexTurn::checkServer(const std::string& server) {
  // Budgets scaled down for tests still leave the readiness request time to be written and
  // answered on a loaded machine (125 ms did not); the full budgets are far above the floor.
  const auto full = mcpReadinessBudget(client_.get(), 25s, 10s);
  // If full is 25 s and scaling makes it 125 ms, the result is 5 s; unscaled it stays 25 s. The
  // inner min keeps the floor from exceeding a full budget shorter than 5 s.
  auto budget = std::max(codexBudget(full), std::min<std::chrono::nanoseconds>(full, 5s));
  auto names = waitForMCPServerToolNames(*client_, server, threadID_, budget);
  if (names) {
    KLOG("[CODEX][MCP] readiness server={} status=tools_ready count={}", base::goQuote(server), names->size());
    return {};
  }
  const codexMCPReadinessError& e = names.error();
  if (e.Inconclusive && runtimes::codexMCPServerSuccessfullyServedTools(server, healthLog_)) {
    KLOG("[CODEX][MCP] readiness server={} status=current_launch_tools_confirmed_inconclusive_proceeding err={}",
         base::goQuote(server), base::goQuote(supervision::sanitizeCodexEngineErrorForLog(e.text())));
    return {};
  }
  KLOG("[CODEX][MCP] readiness server={} status=unavailable err={} stderr={}", base::goQuote(server),
       base::goQuote(supervision::sanitizeCodexEngineErrorForLog(e.text())),
       base::goQuote(client_->stderrSummaryForLog()));
  logHealth();
  // The kind is what mcpReadinessGate reads to choose between a restart and a refusal.
  return base::fail(base::Error(e.text(), e.Inconclusive ? "codex_mcp_inconclusive" : "codex_mcp_unavailable"));
}

// Relaunches the app-server and sets the thread up again. On success client_, healthLog_, the
// recorded thread and input all belong to the new launch.
base::Status codexTurn::restartForServer(const std::string& server, const std::string& prompt, std::string& input) {
  KLOG("[CODEX][MCP] Restarting app-server after readiness failure server={} (alive={})", base::goQuote(server),
       client_->isAlive());
  auto relaunched =
      restartPersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority, opts_.billingTurnID);
  if (!relaunched) {
    const bool harness = base::trimSpace(server) == "kavrino_harness";
    return base::fail(base::wrap(relaunched.error(),
                                 fmt::format("{} were not available, and restarting the Codex app-server failed",
                                             harness ? "Kavrino Harness MCP tools" : "Kavrino MCP tools")));
  }
  client_ = relaunched->client;
  healthLog_ = relaunched->mcpHealthLogPath;
  client_->drainNotifications();
  bool hasHistory;
  {
    std::lock_guard lock(s_.mu);
    hasHistory = s_.hasHistory;
  }
  // A session without history loses nothing by a fresh thread, so the empty id makes setUpThread
  // start one.
  std::string target = hasHistory ? threadID_ : "";
  auto setup = setUpThread(target, prompt);
  if (!setup) return base::fail(setup.error());
  input = setup->input;
  std::string newThread = codexAppServerThreadID(setup->result);
  if (newThread.empty()) {
    logHealth();
    return base::fail("codex app-server did not return a thread id");
  }
  // setUpThread can succeed with a rebuilt thread under a new id. That isn't accepted here: a turn
  // with history must get its own thread back, and the replacement is never recorded.
  if (!target.empty() && newThread != target) {
    return base::fail(fmt::format("Codex app-server restart did not resume the existing thread {}; refusing to "
                                  "continue in replacement thread {} without the original context",
                                  base::goQuote(target), base::goQuote(newThread)));
  }
  recordThread(newThread);
  return {};
}

// Checks the required servers in turn and stops at the first failure. At most one restart is made,
// after which they are all checked again from the start, so the loop ends by its second pass.
base::Status codexTurn::mcpReadinessGate(const std::string& prompt, std::string& input) {
  for (;;) {
    std::optional<std::pair<std::string, base::Error>> failure;
    for (const auto& server : codexRequiredMCPServers(client_->kavrinoMCPName(), credits_)) {
      if (auto st = checkServer(server); !st) {
        failure.emplace(server, st.error());
        break;
      }
    }
    if (!failure) return {};
    auto& [server, err] = *failure;
    // The flag is a member and outlives this call, so a restart made for one server also uses up
    // the chance for the others.
    if (restartedForReadiness_) return base::fail(codexMCPReadinessRefusal(server, true, err));
    // A live process that plainly lacks the tools is refused straight away. Only a dead one or an
    // inconclusive check earns the restart.
    const bool warranted = !client_->isAlive() || err.kind() == "codex_mcp_inconclusive";
    if (!warranted) return base::fail(codexMCPReadinessRefusal(server, false, err));
    // Set before the attempt, so that a restart that fails counts as well.
    restartedForReadiness_ = true;
    if (auto st = restartForServer(server, prompt, input); !st) return st;
  }
}

}  // namespace kavrino::codex
