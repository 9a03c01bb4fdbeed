// A Codex turn can hang before the engine ever sends its model request: while the thread
// is set up, while turn/start is pending, or after turn/start with no request following.
// Nothing has reached the model then, so the app-server is restarted once and the prompt
// resent; otherwise the turn fails with a short text naming the stage that hung.
//
// - the set-up budget (grows with the rollout) and the set-up guard, a task that measures
//   the frame's active set-up time once a second, restarts the app-server once and aborts
//   on the second expiry;
// - the stuck error and the driver's resend decision;
// - the dispatch watch the turn proxy marks at the frame's first model request and the
//   turn loop fences when the engine stalls after turn/start;
// - stopping a chat's app-server.
//
// Lock order: guard lock → stages lock; guard lock → session lock; proxy dispatch lock →
// watch lock → (released) stages lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "claude/engine_stop.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

class codexTurnStages;

// 110 s plus 2 s per MiB of rollout, at most 300 s.
std::chrono::nanoseconds codexPreDispatchSetupBudget(int64_t rolloutBytes);
// The set-up budget a turn's guard runs with: the one above, scaled by the testing budget
// factor, unless a test set its own (tests that shrink every budget but are not about a
// stuck set-up keep a set-up budget a loaded machine cannot miss).
std::chrono::nanoseconds codexPreDispatchTurnBudget(int64_t rolloutBytes);
// 0 (the default) clears it.
void setCodexPreDispatchBudgetForTesting(std::chrono::nanoseconds budget);
// The wait from an accepted turn/start to the first model request.
inline constexpr std::chrono::seconds kCodexAwaitDispatchBudget{90};

// The record of a stuck error, shared by its copies.
struct codexPreDispatchStuck {
  std::string stage;  // the user-facing phrase
  bool restartUsed = false;
  bool resend = false;
  bool accepted = false;
  bool userFrame = false;
  std::mutex mu;
  session::CodexEngineClientPtr engine;  // guarded by mu; cleared once stopped
};

// "Couldn't start the model (stuck <phrase>) — please retry.", kind
// "codex_pre_dispatch_stuck", carrying its record.
base::Error codexPreDispatchStuckError(std::shared_ptr<codexPreDispatchStuck> stuck);
std::shared_ptr<codexPreDispatchStuck> codexPreDispatchStuckOf(const base::Error& err);
std::string codexPreDispatchStagePhrase(std::string_view stageName);
bool codexPreDispatchRetryAllowed(const base::Error& err, bool emittedOutput);
bool codexPreDispatchExpired(std::chrono::steady_clock::time_point awaitStart, std::chrono::steady_clock::time_point now,
                             bool dispatched, bool busy, std::chrono::nanoseconds budget);

class codexPreDispatchGuard {
 public:
  // Inert (already stopped) unless the budget is positive and stages and kill are given.
  static std::shared_ptr<codexPreDispatchGuard> start(std::shared_ptr<codexTurnStages> stages,
                                                      std::chrono::nanoseconds budget,
                                                      std::function<bool()> takeRestart,
                                                      std::function<void(const std::string& reason)> kill);
  ~codexPreDispatchGuard();
  // Idempotent; waits for the watching task.
  void stop();
  bool restartUsed();
  // A set-up error after the guard restarted or aborted becomes a stuck error.
  base::Error abortError(base::Error err);

 private:
  codexPreDispatchGuard() = default;
  void watch();

  std::shared_ptr<codexTurnStages> stages_;
  std::chrono::nanoseconds budget_{};
  std::function<bool()> takeRestart_;
  std::function<void(const std::string&)> kill_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;    // guarded by mu_
  bool restarted_ = false;  // guarded by mu_
  bool aborted_ = false;    // guarded by mu_
  std::string stage_;       // guarded by mu_
  std::thread task_;
};

// One per frame on turns through the turn proxy: exactly one of dispatched and fenced wins.
class codexDispatchWatch {
 public:
  explicit codexDispatchWatch(std::shared_ptr<codexTurnStages> stages) : stages_(std::move(stages)) {}
  // The first model request: true unless the watch was fenced (the request is refused).
  bool mark();
  // The engine stalled: true unless it already dispatched.
  bool fence();
  bool dispatched();
  // The frame's stage record; set once at creation.
  const std::shared_ptr<codexTurnStages>& stages() const { return stages_; }

 private:
  std::mutex mu_;
  int state_ = 0;  // guarded by mu_: 0 waiting, 1 dispatched, 2 fenced
  std::shared_ptr<codexTurnStages> stages_;
};

// What a turn proxy does with a watch; the turn proxy implements it. Turns without a proxy
// (own-key turns, and every turn until the proxy exists) have no watch and never run the
// dispatch check.
class codexDispatchWatchProxy {
 public:
  virtual ~codexDispatchWatchProxy() = default;
  virtual void setDispatchWatch(const std::shared_ptr<codexDispatchWatch>& watch) = 0;
  virtual void clearDispatchWatch(const std::shared_ptr<codexDispatchWatch>& watch) = 0;
  // Fences the watch under the proxy's dispatch lock and retires the engine generation.
  virtual bool fenceStalledEngine(const std::shared_ptr<codexDispatchWatch>& watch) = 0;
};

// The chat's one pre-dispatch restart per prompt.
bool takeCodexPreDispatchRestart(session::ClaudeSession& s);
void resetCodexPreDispatchRestart(session::ClaudeSession& s);
// Kills the chat's current app-server process; the client stays attached.
void killCodexAppServerForPreDispatch(session::ClaudeSession& s, const std::string& reason);
// Detaches the client when it is the chat's current one, shuts it down and runs the
// clean-up it took.
void stopCodexEngine(session::ClaudeSession& s, const session::CodexEngineClientPtr& client, const std::string& reason);
// Stops the engine a stuck error names, once however often it is called.
void stopCodexEngineAfterStall(session::ClaudeSession& s, const base::Error& err);

}  // namespace kavrino::codex
