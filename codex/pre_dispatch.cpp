/*
 * Limits how long a turn may spend in setup before its model request goes out, and handles the
 * case when it takes too long. A guard thread compares the active setup time with a budget: the
 * first overrun normally kills the app-server and starts the clock again, and the next one records
 * an abort and kills it for good. A setup error passed through abortError then becomes a stuck
 * error that says whether to resend. The dispatch watch settles whether a request went out or was
 * fenced off first. The last functions spend the session's single restart and stop its engine.
 */
#include "codex/pre_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/engine_stop.h"
#include "codex/app_server_client.h"
#include "codex/context.h"
#include "codex/supervision/engine_errors.h"
#include "codex/turn_stages.h"
#include "session/session.h"

namespace kavrino::codex {

using namespace std::chrono_literals;

// The base is at least 110 s, with 2 s more for each MiB of rollout and a cap of 300 s. On a base
// of 110 s, 10 MiB gives 130 s, and the cap is reached at 95 MiB.
std::chrono::nanoseconds codexPreDispatchSetupBudget(int64_t rolloutBytes) {
  std::chrono::nanoseconds budget = std::max<std::chrono::nanoseconds>(kCodexAwaitDispatchBudget, 110s);
  if (rolloutBytes > 0) {
    budget += std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(rolloutBytes) / 1048576.0 * 2.0 * 1e9));
  }
  return std::min<std::chrono::nanoseconds>(budget, 300s);
}

namespace {
std::atomic<int64_t> gCodexPreDispatchBudgetForTesting{0};
}  // namespace

void setCodexPreDispatchBudgetForTesting(std::chrono::nanoseconds budget) {
  gCodexPreDispatchBudgetForTesting = budget.count();
}

std::chrono::nanoseconds codexPreDispatchTurnBudget(int64_t rolloutBytes) {
  // A positive test budget is used as it is, without the size rule or codexBudget; zero or less
  // means no override.
  if (int64_t fixed = gCodexPreDispatchBudgetForTesting.load(); fixed > 0) return std::chrono::nanoseconds(fixed);
  return codexBudget(codexPreDispatchSetupBudget(rolloutBytes));
}

std::string codexPreDispatchStagePhrase(std::string_view stage) {
  if (stage == "thread") return "loading the conversation";
  if (stage == "mcp_ready") return "waiting for MCP tools";
  if (stage == "app_server") return "starting the AI engine";
  if (stage == "turn_start") return "starting the turn";
  return "waiting for the AI engine to send the request";
}

// The stage in stuck is already a readable phrase here, since abortError translates it first. The
// attached detail is what codexPreDispatchStuckOf later finds.
base::Error codexPreDispatchStuckError(std::shared_ptr<codexPreDispatchStuck> stuck) {
  std::string phrase = base::trimSpaceCopy(stuck->stage);
  if (phrase.empty()) phrase = "waiting for the AI engine to send the request";
  base::Error e(fmt::format("Couldn't start the model (stuck {}) — please retry.", phrase),
                std::string(supervision::kCodexPreDispatchStuckKind));
  e.withDetail(std::move(stuck));
  return e;
}

std::shared_ptr<codexPreDispatchStuck> codexPreDispatchStuckOf(const base::Error& err) {
  return err.detail<codexPreDispatchStuck>();
}

bool codexPreDispatchRetryAllowed(const base::Error& err, bool emittedOutput) {
  auto stuck = codexPreDispatchStuckOf(err);
  if (!stuck) return false;
  std::lock_guard lock(stuck->mu);
  // With an engine attached, userFrame alone decides and emittedOutput is ignored. Without one, a
  // retry is allowed only while nothing was emitted.
  if (stuck->engine) return stuck->userFrame;
  return !emittedOutput;
}

bool codexPreDispatchExpired(std::chrono::steady_clock::time_point awaitStart, std::chrono::steady_clock::time_point now,
                             bool dispatched, bool busy, std::chrono::nanoseconds budget) {
  using TP = std::chrono::steady_clock::time_point;
  // A default time point means unset and never expires, and neither does a budget of zero or less.
  if (dispatched || busy || budget <= 0ns || awaitStart == TP{} || now == TP{}) return false;
  return now - awaitStart >= budget;
}

// --- guard

std::shared_ptr<codexPreDispatchGuard> codexPreDispatchGuard::start(std::shared_ptr<codexTurnStages> stages,
                                                                    std::chrono::nanoseconds budget,
                                                                    std::function<bool()> takeRestart,
                                                                    std::function<void(const std::string&)> kill) {
  std::shared_ptr<codexPreDispatchGuard> g(new codexPreDispatchGuard());
  g->stages_ = std::move(stages);
  g->budget_ = budget;
  g->takeRestart_ = std::move(takeRestart);
  g->kill_ = std::move(kill);
  // Without a budget, stages or a kill function the guard is inert: no thread starts, but stop and
  // abortError can still be called.
  if (budget <= 0ns || !g->stages_ || !g->kill_) {
    g->stopped_ = true;
    return g;
  }
  // The thread gets a raw pointer, because a shared one would keep the guard alive and its
  // destructor, which stops the thread, would not run.
  if (auto t = base::startThread("the pre-dispatch guard", [raw = g.get()] { raw->watch(); })) {
    g->task_ = std::move(*t);
  } else {
    // Unguarded: a stalled dispatch is then ended only by the turn's own limits.
    base::logThreadStartFailure("[CODEX]", t.error());
    g->stopped_ = true;
  }
  return g;
}

codexPreDispatchGuard::~codexPreDispatchGuard() { stop(); }

void codexPreDispatchGuard::stop() {
  {
    std::lock_guard lock(mu_);
    // Changed under mu_ so that watch cannot test the flag and then miss the wake-up.
    stopped_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a stop reached from inside kill_ on the guard's thread skips
  // this.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

bool codexPreDispatchGuard::restartUsed() {
  std::lock_guard lock(mu_);
  return restarted_;
}

void codexPreDispatchGuard::watch() {
  // The floor of 1 ms keeps the loop from spinning when codexBudget returns almost nothing.
  const auto tick = std::max<std::chrono::nanoseconds>(codexBudget(1s), 1ms);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, tick, [&] { return stopped_; })) return;
    }
    const auto now = base::clock().steadyNow();
    if (stages_->activeElapsed(now) < budget_) continue;
    std::unique_lock lock(mu_);
    // stop may have come since the wait ended, and then nothing may be killed any more.
    if (stopped_) return;
    const std::string stage = stages_->currentStage();
    // restarted_ is tested first, so takeRestart_ is not asked again after this guard's own
    // restart. If it refuses, the first overrun already aborts.
    const bool allowed = !restarted_ && (!takeRestart_ || takeRestart_());
    if (allowed) {
      restarted_ = true;
      // kill_ must run without mu_, which stop, restartUsed and abortError also take.
      lock.unlock();
      KLOG("[CODEX][PRE-DISPATCH] no model request after {} in setup (stage={}); restarting the app-server once",
           base::goDuration(std::chrono::duration_cast<std::chrono::seconds>(budget_)), stage);
      // Without the reset, the next tick would still see the old elapsed time and abort at once.
      stages_->resetActive(now);
      kill_("pre_dispatch_restart");
      continue;
    }
    // Recorded before the kill, so that an error caused by the kill finds the abort in abortError.
    aborted_ = true;
    stage_ = stage;
    lock.unlock();
    KLOG("[CODEX][PRE-DISPATCH] still no model request {} after the restart (stage={}); failing the turn",
         base::goDuration(std::chrono::duration_cast<std::chrono::seconds>(budget_)), stage);
    kill_("pre_dispatch_abort");
    return;
  }
}

base::Error codexPreDispatchGuard::abortError(base::Error err) {
  if (codexPreDispatchStuckOf(err)) return err;
  std::string stage;
  bool aborted, restarted;
  {
    std::lock_guard lock(mu_);
    stage = stage_;
    aborted = aborted_;
    restarted = restarted_;
  }
  // watch fills stage_ only when it aborts, so an error after a mere restart is reported with the
  // thread stage.
  if (stage.empty()) stage = "thread";
  auto stuck = std::make_shared<codexPreDispatchStuck>();
  stuck->stage = codexPreDispatchStagePhrase(stage);
  stuck->restartUsed = true;
  // After an abort any error becomes the stuck error, whatever its text, and no resend is asked
  // for.
  if (aborted) {
    KLOG("[CODEX][PRE-DISPATCH] setup error after abort: {}", supervision::codexEngineErrForLog(&err));
    return codexPreDispatchStuckError(std::move(stuck));
  }
  // The phrases below are lowercase, hence the conversion. They count only after a restart;
  // otherwise the error goes back unchanged.
  const std::string text = base::toLowerAscii(err.text());
  // A request being written when the restart killed the app-server fails with a broken
  // pipe rather than as an interrupted wait; it is the same restart.
  if (restarted && (err.sysErrno() == EPIPE || text.find("waiting for turn/start") != std::string::npos ||
                    text.find("waiting for thread/start") != std::string::npos ||
                    text.find("interrupted by the pre-dispatch restart") != std::string::npos)) {
    stuck->resend = true;
    return codexPreDispatchStuckError(std::move(stuck));
  }
  return err;
}

// --- dispatch watch

bool codexDispatchWatch::mark() {
  {
    std::lock_guard lock(mu_);
    if (state_ == 1) return true;
    if (state_ == 2) return false;
    state_ = 1;
  }
  // Only the first successful mark gets here, so the stage is entered once, and outside the lock.
  if (stages_) stages_->enter("model_request");
  return true;
}

bool codexDispatchWatch::fence() {
  std::lock_guard lock(mu_);
  if (state_ == 1) return false;
  state_ = 2;
  return true;
}

bool codexDispatchWatch::dispatched() {
  std::lock_guard lock(mu_);
  return state_ == 1;
}

// --- the chat's app-server

bool takeCodexPreDispatchRestart(session::ClaudeSession& s) {
  // Test and set share one lock, so two callers cannot both take the restart.
  std::lock_guard lock(s.mu);
  if (s.codexPreDispatchRestartSpent) return false;
  s.codexPreDispatchRestartSpent = true;
  return true;
}

void resetCodexPreDispatchRestart(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  s.codexPreDispatchRestartSpent = false;
}

void killCodexAppServerForPreDispatch(session::ClaudeSession& s, const std::string& reason) {
  session::CodexEngineClientPtr client;
  {
    std::lock_guard lock(s.mu);
    // The copy keeps the client alive if the session drops it meanwhile, and lets the kill run
    // without s.mu.
    client = s.codexClient;
  }
  if (!client) return;
  KLOG("[CODEX][PRE-DISPATCH] killing app-server pid={} reason={}", client->enginePID(), reason);
  // Through the client when it is ours, so that it counts as dead before its exit is seen
  // and the resend cannot pick it up again.
  if (auto app = std::dynamic_pointer_cast<codexAppServerClient>(client)) {
    app->kill();
    return;
  }
  (void)claude::killProcessTreeOnce(client->engineProcess(), "CODEX][APP-SERVER");
}

void stopCodexEngine(session::ClaudeSession& s, const session::CodexEngineClientPtr& client, const std::string& reason) {
  if (!client) return;
  std::function<void()> cleanup;
  {
    std::lock_guard lock(s.mu);
    // If the session already holds another client, that one keeps its cleanup and running flag,
    // and only the client passed in is shut down.
    if (s.codexClient == client) {
      cleanup = std::move(s.codexPersistentCleanup);
      // A moved-from function may still hold something, so it is cleared explicitly.
      s.codexPersistentCleanup = nullptr;
      s.codexClient.reset();
      s.codexPersistentRunning = false;
    }
  }
  KLOG("[CODEX] stopping app-server pid={} session={} reason={}", client->enginePID(), s.sessionID, reason);
  client->shutdown();
  // Runs after the shutdown and without s.mu.
  if (cleanup) cleanup();
}

void stopCodexEngineAfterStall(session::ClaudeSession& s, const base::Error& err) {
  auto stuck = codexPreDispatchStuckOf(err);
  if (!stuck) return;
  session::CodexEngineClientPtr engine;
  {
    std::lock_guard lock(stuck->mu);
    // Taken out under the lock, so a second call finds no engine and does nothing. From then on
    // codexPreDispatchRetryAllowed goes by emitted output instead of userFrame, so ask it first.
    engine = std::move(stuck->engine);
    stuck->engine.reset();
  }
  stopCodexEngine(s, engine, "pre_dispatch_stall");
}

}  // namespace kavrino::codex
