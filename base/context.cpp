/*
 * Implements contexts as a tree in which an end travels from parent to child. A cancel, a deadline
 * timer and a parent's callback all meet in finish, which records one reason, wakes the waiters
 * and runs the callbacks. A child owns its parent, while timers and parent callbacks hold the
 * child only weakly, so they do not keep an abandoned child alive.
 */
#include "base/context.h"

#include "base/timer.h"

namespace kavrino::base {

const Error& Context::canceledError() {
  static const Error e("context canceled", "canceled");
  return e;
}

const Error& Context::deadlineError() {
  static const Error e("context deadline exceeded", "deadline");
  return e;
}

ContextPtr Context::background() {
  static const ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<SteadyTime> deadline) {
  ContextPtr child(new Context());
  const ContextPtr& p = parent ? parent : background();
  // The earlier deadline wins: a child asking for 10 seconds under a parent with 5 left gets 5.
  if (p->deadline_ && (!deadline || *p->deadline_ < *deadline)) deadline = p->deadline_;
  child->deadline_ = deadline;
  child->parent_ = p;
  std::weak_ptr<Context> weak = child;
  // The background context never ends; listening to it would only contend on its lock.
  if (p != background()) {
    // The raw pointer avoids a cycle, since the parent stores this callback. Its err() is set by
    // then, because finish records the reason before it runs callbacks.
    child->parentCallback_ = p->onDone([weak, p = p.get()] {
      if (auto c = weak.lock()) c->finish(*p->err());
    });
  }
  if (deadline) {
    TimerId id = scheduleAt(*deadline, [weak] {
      if (auto c = weak.lock()) c->finish(deadlineError());
    });
    // The timer may already be running finish on another thread, which reads timerId_ under this
    // lock.
    std::lock_guard lock(child->mu_);
    child->timerId_ = id;
  }
  return child;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }
ContextPtr Context::withDeadline(const ContextPtr& parent, SteadyTime deadline) { return makeChild(parent, deadline); }
ContextPtr Context::withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return makeChild(parent, std::chrono::steady_clock::now() + timeout);
}

Context::~Context() {
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    timer = timerId_;
  }
  if (timer != 0) cancelTimer(timer);
  if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
}

void Context::cancel() { finish(canceledError()); }

void Context::finish(const Error& why) {
  std::map<CallbackId, std::function<void()>> callbacks;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    // Only the first end counts; later calls change nothing and run no callbacks.
    if (err_) return;
    // Past the deadline the context already reads as expired; a cancel that comes before
    // the timer must not change that reason.
    err_ = deadlinePassed() ? deadlineError() : why;
    callbacks.swap(callbacks_);
    timer = timerId_;
  }
  cv_.notify_all();
  if (timer != 0) cancelTimer(timer);
  // Run after the lock is released, so a callback may query this context without deadlock.
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::deadlinePassed() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value() || deadlinePassed();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  if (!err_ && deadlinePassed()) return deadlineError();
  return err_;
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  // Negative once the deadline has passed.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - std::chrono::steady_clock::now());
}

bool Context::waitUntil(SteadyTime t) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline_ ? std::min(t, *deadline_) : t, [&] { return err_.has_value(); });
  return err_.has_value() || deadlinePassed();
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return err_.has_value(); });
    if (err_ || deadlinePassed()) return;
  }
  cv_.wait(lock, [&] { return err_.has_value(); });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Looks only at err_: past the deadline but before the timer, fn is still stored and finish
    // runs it.
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace kavrino::base
