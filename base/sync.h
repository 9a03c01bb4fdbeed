// Small task primitives: a one-shot event (Go's closed channel), a counter of work under
// way, a bounded closable channel, and a set with an atomic add-if-absent. Header-only templates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"

namespace kavrino::base {

// Fires once; every waiter, past and future, sees it fired. To re-arm, replace the
// shared_ptr holding it: holders of the old one keep seeing it fired.
class OneShotEvent {
 public:
  // Returns true for the call that fired it.
  bool fire() {
    // Notify under the lock: a waiter may destroy the event as soon as it sees it fired.
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // Returns fired().
  bool waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Counts work under way, as Go's WaitGroup: add() before the work starts, done() when it
// ends; waitIdleFor waits until none is left.
class InFlightCounter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // True when none is left within d.
  bool waitIdleFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A bounded queue between tasks. Closing wakes every receiver; queued items can still be
// received after close.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : st_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Non-blocking send; false when full or closed.
  bool trySend(T v) {
    State& s = *st_;
    {
      std::lock_guard lock(s.mu);
      if (s.closed || s.items.size() >= s.capacity) return false;
      s.items.push_back(std::move(v));
    }
    s.notEmpty.notify_one();
    return true;
  }

  // trySend without waking a receiver: for a producer that queues a burst and then calls
  // wakeReceivers() once, instead of one hand-off per item. The producer must call
  // wakeReceivers() at the end of every burst and before it waits for room.
  bool trySendQuiet(T v) {
    State& s = *st_;
    std::lock_guard lock(s.mu);
    if (s.closed || s.items.size() >= s.capacity) return false;
    s.items.push_back(std::move(v));
    return true;
  }

  // trySendQuiet for items[from...] under one lock, in order, while there is room; returns
  // how many were queued (moved from). A producer that hands over a burst this way takes
  // the queue's lock once instead of contending for it with the receiver on every item.
  size_t trySendManyQuiet(std::vector<T>& items, size_t from = 0) {
    State& s = *st_;
    std::lock_guard lock(s.mu);
    if (s.closed) return 0;
    size_t sent = 0;
    for (size_t i = from; i < items.size() && s.items.size() < s.capacity; ++i, ++sent) s.items.push_back(std::move(items[i]));
    return sent;
  }

  void wakeReceivers() { st_->notEmpty.notify_all(); }

  // Blocks while full; false when closed or when ctx ends first.
  bool send(T v, const ContextPtr& ctx = nullptr) {
    State& s = *st_;
    Waker waker(st_, ctx);
    std::unique_lock lock(s.mu);
    s.notFull.wait(lock, [&] { return s.closed || s.items.size() < s.capacity || (ctx && ctx->done()); });
    bool ok = !s.closed && s.items.size() < s.capacity;
    if (ok) s.items.push_back(std::move(v));
    lock.unlock();
    if (ok) s.notEmpty.notify_one();
    return ok;
  }

  // Blocks until an item, close (nullopt) or the end of ctx (nullopt).
  std::optional<T> receive(const ContextPtr& ctx = nullptr) {
    State& s = *st_;
    Waker waker(st_, ctx);
    std::unique_lock lock(s.mu);
    s.notEmpty.wait(lock, [&] { return !s.items.empty() || s.closed || (ctx && ctx->done()); });
    return popLocked(lock);
  }

  std::optional<T> receiveFor(std::chrono::nanoseconds d) {
    State& s = *st_;
    std::unique_lock lock(s.mu);
    s.notEmpty.wait_for(lock, d, [&] { return !s.items.empty() || s.closed; });
    return popLocked(lock);
  }

  std::optional<T> tryReceive() { return receiveFor(std::chrono::nanoseconds(0)); }

  void close() {
    State& s = *st_;
    {
      std::lock_guard lock(s.mu);
      s.closed = true;
    }
    s.notEmpty.notify_all();
    s.notFull.notify_all();
  }

  // True once closed, whether or not items are still queued.
  bool closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

  size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  struct State {
    explicit State(size_t c) : capacity(c) {}
    const size_t capacity;
    std::mutex mu;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<T> items;  // guarded by mu
    bool closed = false;  // guarded by mu
  };

  // Wakes the waits when ctx ends. The callback holds the state weakly, so a callback
  // still running after the wait returned never touches a destroyed channel.
  class Waker {
   public:
    Waker(const std::shared_ptr<State>& st, const ContextPtr& ctx) : ctx_(ctx) {
      if (!ctx_) return;
      std::weak_ptr<State> weak = st;
      id_ = ctx_->onDone([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          s->notEmpty.notify_all();
          s->notFull.notify_all();
        }
      });
    }
    ~Waker() {
      if (ctx_ && id_ != 0) ctx_->removeCallback(id_);
    }

   private:
    ContextPtr ctx_;
    Context::CallbackId id_ = 0;
  };

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    State& s = *st_;
    if (s.items.empty()) return std::nullopt;
    T v = std::move(s.items.front());
    s.items.pop_front();
    lock.unlock();
    s.notFull.notify_one();
    return v;
  }

  std::shared_ptr<State> st_;
};

// Strings added once and never removed; addIfAbsent tells exactly one caller it was first.
class OnceSet {
 public:
  bool addIfAbsent(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.insert(key).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> keys_;  // guarded by mu_
};

}  // namespace kavrino::base
