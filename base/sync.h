// Small task primitives: a one-shot event (Go's closed channel), a bounded closable
// channel, and a set with an atomic add-if-absent. Header-only templates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/context.h"

namespace kavrino::base {

// Fires once; every waiter, past and future, sees it fired. To re-arm, replace the
// shared_ptr holding it: holders of the old one keep seeing it fired.
class OneShotEvent {
 public:
  // Returns true for the call that fired it.
  bool fire() {
    {
      std::lock_guard lock(mu_);
      if (fired_) return false;
      fired_ = true;
    }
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

// A bounded queue between tasks. Closing wakes every receiver; queued items can still be
// received after close.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Non-blocking send; false when full or closed.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Blocks while full; false when closed or when ctx ends first.
  bool send(T v, const ContextPtr& ctx = nullptr) {
    Context::CallbackId cb = 0;
    if (ctx) cb = ctx->onDone([this] { std::lock_guard l(mu_); notFull_.notify_all(); notEmpty_.notify_all(); });
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || (ctx && ctx->done()); });
    bool ok = !closed_ && items_.size() < capacity_;
    if (ok) items_.push_back(std::move(v));
    lock.unlock();
    if (ctx && cb) ctx->removeCallback(cb);
    if (ok) notEmpty_.notify_one();
    return ok;
  }

  // Blocks until an item, close (nullopt) or the end of ctx (nullopt).
  std::optional<T> receive(const ContextPtr& ctx = nullptr) {
    Context::CallbackId cb = 0;
    if (ctx) cb = ctx->onDone([this] { std::lock_guard l(mu_); notEmpty_.notify_all(); notFull_.notify_all(); });
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || (ctx && ctx->done()); });
    std::optional<T> out;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    if (ctx && cb) ctx->removeCallback(cb);
    if (out) notFull_.notify_one();
    return out;
  }

  std::optional<T> receiveFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, d, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  std::optional<T> tryReceive() { return receiveFor(std::chrono::nanoseconds(0)); }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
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
