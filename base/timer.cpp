#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/thread.h"

namespace kavrino::base {
namespace {

class TimerTask {
 public:
  TimerTask() {
    std::lock_guard lock(mu_);
    ensureRunningLocked();
  }

  TimerId add(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ensureRunningLocked();
    return addLocked(when, std::move(fn));
  }

  // add() only while the task runs; fn is left with the caller otherwise.
  std::optional<TimerId> addIfRunning(std::chrono::steady_clock::time_point when, std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    ensureRunningLocked();
    if (!running_) return std::nullopt;
    return addLocked(when, std::move(fn));
  }

  bool cancel(TimerId id) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    byTime_.erase(std::make_pair(it->second, id));
    byId_.erase(it);
    return true;
  }

 private:
  // At the thread limit the task is started again with the next timer; until then no
  // timer fires (a deadline is then noticed only by waits that check it themselves).
  void ensureRunningLocked() {
    if (!running_) running_ = startProcessLoopOrLog("", "the timer task", [this] { loop(); });
  }

  TimerId addLocked(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    TimerId id = next_++;
    byTime_.emplace(std::make_pair(when, id), std::move(fn));
    byId_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: cancel() may erase the node while this task waits.
      const auto when = first->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      byId_.erase(first->first.second);
      byTime_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> byTime_;
  std::map<TimerId, std::chrono::steady_clock::time_point> byId_;
  TimerId next_ = 1;
  bool running_ = false;  // guarded by mu_
};

// Never destroyed: detached task and callbacks may run during static destruction.
TimerTask& task() {
  static TimerTask* t = new TimerTask();
  return *t;
}

}  // namespace

TimerId scheduleAt(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return task().add(when, std::move(fn));
}

bool cancelTimer(TimerId id) { return task().cancel(id); }

void startDetachedFromTimerTaskOrLog(std::string_view area, std::string_view what, std::function<void()> fn,
                                     std::function<void()> onRefused) {
  // Counted from this call until the thread counts itself, so that an exit in between
  // still waits for the work.
  detail::detachedThreadStarting(what);
  std::function<void()> start = [area = std::string(area), what = std::string(what), fn = std::move(fn),
                                 onRefused = std::move(onRefused)]() mutable {
    if (!startDetachedOrLog(area, what, std::move(fn)) && onRefused) onRefused();
    detail::detachedThreadEnded(what);
  };
  if (!task().addIfRunning(std::chrono::steady_clock::now(), start)) start();
}

}  // namespace kavrino::base
