/*
 * Runs jobs on threads that submit starts on demand and that loop in work until the destructor
 * sets stopping_. One mutex guards all changing state and is released while a job runs. submit
 * waits on spaceFree_ and signals jobReady_; work does the reverse.
 */
#include "base/worker_pool.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace kavrino::base {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued == 0 ? 1 : maxQueued) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out so that the joins run without mu_, which the workers need to drain the queue
    // before they return.
    threads.swap(threads_);
  }
  jobReady_.notify_all();
  spaceFree_.notify_all();
  for (auto& t : threads) t.join();
  // Jobs left with no thread to take them (every start failed) run here.
  for (auto& job : jobs_) runGuarded(job);
}

void WorkerPool::setThreadStarterForTesting(std::function<std::thread(std::function<void()>)> starter) {
  std::lock_guard lock(mu_);
  starter_ = std::move(starter);
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::runGuarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    KLOG("[POOL] A job failed: {}", e.what());
  } catch (...) {
    KLOG("[POOL] A job failed");
  }
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  // With no threads nobody would free space, so the wait ends and the job runs on the caller
  // below.
  spaceFree_.wait(lock, [&] { return stopping_ || threads_.empty() || jobs_.size() < maxQueued_; });
  // Queued jobs already claim idle workers: one idle and none queued starts no thread, one idle
  // and one queued does.
  if (!stopping_ && idle_ <= jobs_.size() && threads_.size() < maxThreads_) {
    try {
      auto body = [this] { work(); };
      threads_.push_back(starter_ ? starter_(body) : std::thread(body));
    } catch (const std::system_error& e) {
      KLOG("[POOL] Could not start a worker thread ({} running): {}", threads_.size(), e.what());
    }
  }
  if (threads_.empty()) {
    lock.unlock();
    runGuarded(job);
    return;
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  jobReady_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      jobReady_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    spaceFree_.notify_one();
    runGuarded(job);
    // Destroys what the job captured before mu_ is taken again.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace kavrino::base
