// Cancellation and deadlines carried through blocking calls, in the manner of Go's
// context: a Context is done when it is cancelled, when its deadline passes, or when its
// parent is done. Callbacks registered with onDone run once, on the task that ends the
// context (the timer's task for a deadline, or at once when it is already done); they
// abort transfers, kill children and wake waits. done(), err() and the waits read the
// clock themselves, so a passed deadline counts even while a loaded timer task has not
// yet run the callbacks. Thread-safe; always held by shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace kavrino::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never done.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, SteadyTime deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  ~Context();

  void cancel();
  bool done() const;
  // "context canceled" or "context deadline exceeded" (kinds "canceled", "deadline"); an
  // empty error while not done.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const { return deadline_; }
  // Time left before the deadline; nullopt when there is none.
  std::optional<std::chrono::nanoseconds> remaining() const;

  // Blocks until done or until the time passes; returns done().
  bool waitUntil(SteadyTime t) const;
  bool waitFor(std::chrono::nanoseconds d) const { return waitUntil(std::chrono::steady_clock::now() + d); }
  void wait() const;

  using CallbackId = uint64_t;
  // Runs fn when the context ends (at once, on this task, when it already has). Returns an
  // id for removeCallback; 0 when fn already ran.
  CallbackId onDone(std::function<void()> fn);
  void removeCallback(CallbackId id);

  static const Error& canceledError();
  static const Error& deadlineError();

 private:
  Context() = default;
  void finish(const Error& why);
  // The deadline has passed, whether or not its timer has fired. A clock read only when
  // there is a deadline.
  bool deadlinePassed() const;
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<SteadyTime> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;                                // guarded by mu_
  std::map<CallbackId, std::function<void()>> callbacks_;  // guarded by mu_
  CallbackId nextId_ = 1;                                   // guarded by mu_
  std::optional<SteadyTime> deadline_;                      // fixed after construction
  ContextPtr parent_;
  CallbackId parentCallback_ = 0;
  uint64_t timerId_ = 0;
};

}  // namespace kavrino::base
