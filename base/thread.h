// Starting a thread throws std::system_error at the process's or the user's thread limit,
// a limit any local process of the user can drive us to. Every thread of this process
// starts here, so that running out is an error its caller handles (the work is skipped,
// the request or the launch fails) and never the end of the process.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace kavrino::base {

namespace detail {
// True when a start is to fail as at the thread limit (see failThreadStartsForTesting).
bool threadStartRefusedForTesting();
// "start <what>: <cause>", kind "thread", keeping the errno.
Error threadStartError(std::string_view what, int err, std::string_view cause);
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
// destroyed on the calling thread.
template <class F, class... Args>
Status startDetached(std::string_view what, F&& f, Args&&... args) {
  auto t = startThread(what, std::forward<F>(f), std::forward<Args>(args)...);
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

void logThreadStartFailure(std::string_view area, const Error& err);

// startDetached for work that may be skipped: a failure is logged with the area tag
// ("[SESSION]") and otherwise ignored. True when the thread started.
template <class F, class... Args>
bool startDetachedOrLog(std::string_view area, std::string_view what, F&& f, Args&&... args) {
  auto s = startDetached(what, std::forward<F>(f), std::forward<Args>(args)...);
  if (!s) logThreadStartFailure(area, s.error());
  return s.has_value();
}

// Makes the next n starts fail as at the thread limit; 0 restores normal starts.
void failThreadStartsForTesting(int n);

}  // namespace kavrino::base
