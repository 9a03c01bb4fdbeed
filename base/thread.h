// Starting a thread throws std::system_error at the process's or the user's thread limit,
// a limit any local process of the user can drive us to. Every thread of this process
// starts here, so that running out is an error its caller handles (the work is skipped,
// the request or the launch fails) and never the end of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::base {

namespace detail {
// True when a start is to fail as at the thread limit (see failThreadStartsForTesting).
bool threadStartRefusedForTesting();
// "start <what>: <cause>", kind "thread", keeping the errno.
Error threadStartError(std::string_view what, int err, std::string_view cause);
// Bookkeeping of the detached threads that are still running (see waitForDetachedThreads).
void detachedThreadStarting(std::string_view what);
void detachedThreadEnded(std::string_view what);
}  // namespace detail

// A thread of type T (std::thread or std::jthread) running f(args...); the error names
// `what` when none can start.
template <class T, class F, class... Args>
Result<T> startThreadOf(std::string_view what, F&& f, Args&&... args) {
  if (detail::threadStartRefusedForTesting())
    return fail(detail::threadStartError(what, EAGAIN, "Resource temporarily unavailable"));
  try {
    return T(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return fail(detail::threadStartError(what, e.code().value(), e.what()));
  }
}

template <class F, class... Args>
Result<std::thread> startThread(std::string_view what, F&& f, Args&&... args) {
  return startThreadOf<std::thread>(what, std::forward<F>(f), std::forward<Args>(args)...);
}

template <class F, class... Args>
Result<std::jthread> startJThread(std::string_view what, F&& f, Args&&... args) {
  return startThreadOf<std::jthread>(what, std::forward<F>(f), std::forward<Args>(args)...);
}

// A detached thread running f(args...). On failure nothing runs and the arguments are
// destroyed on the calling thread. The thread counts as running until f and its
// arguments are destroyed.
template <class F, class... Args>
Status startDetached(std::string_view what, F&& f, Args&&... args) {
  using Call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>;
  auto call = std::make_unique<Call>(std::forward<F>(f), std::forward<Args>(args)...);
  detail::detachedThreadStarting(what);
  auto t = startThread(what, [name = std::string(what)](std::unique_ptr<Call> c) {
    std::apply([](auto&& fn, auto&&... a) { std::invoke(std::move(fn), std::move(a)...); }, std::move(*c));
    c.reset();
    detail::detachedThreadEnded(name);
  }, std::move(call));
  if (!t) {
    detail::detachedThreadEnded(what);
    return fail(t.error());
  }
  t->detach();
  return {};
}

// Waits until every thread started by startDetached has ended, for at most `limit`; what
// the ones still running at the end were started for ("the credits lookup (2)"), empty
// when all ended. A process whose detached threads still run while it exits lets them
// meet objects that exit has already destroyed.
std::vector<std::string> waitForDetachedThreads(std::chrono::milliseconds limit);

void logThreadStartFailure(std::string_view area, const Error& err);

// startDetached for work that may be skipped: a failure is logged with the area tag
// ("[SESSION]") and otherwise ignored. True when the thread started.
template <class F, class... Args>
bool startDetachedOrLog(std::string_view area, std::string_view what, F&& f, Args&&... args) {
  auto s = startDetached(what, std::forward<F>(f), std::forward<Args>(args)...);
  if (!s) logThreadStartFailure(area, s.error());
  return s.has_value();
}

// startDetachedOrLog for a service loop shared by the whole process (the timer task, the
// hang-up watcher): it runs until the process ends or its owner's own stop at shutdown,
// so waitForDetachedThreads does not wait for it.
template <class F, class... Args>
bool startProcessLoopOrLog(std::string_view area, std::string_view what, F&& f, Args&&... args) {
  auto t = startThread(what, std::forward<F>(f), std::forward<Args>(args)...);
  if (!t) {
    logThreadStartFailure(area, t.error());
    return false;
  }
  t->detach();
  return true;
}

// Makes the next n starts fail as at the thread limit; 0 restores normal starts.
void failThreadStartsForTesting(int n);

}  // namespace kavrino::base
