// A bounded set of threads running queued jobs. Threads start as jobs need them, up to a
// fixed number, and stay for the pool's life; jobs beyond what the threads take wait in
// a queue of fixed length, and a submit to a full queue waits (back-pressure on the
// caller). A thread that cannot be started is not fatal: the running threads take the
// job later, and with none running the caller runs it itself.
//
// Threading: submit may be called from any thread. A job that throws is ended there;
// the pool and the process go on. The destructor runs every queued job, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavrino::base {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  size_t threadCount() const;

  // Replaces thread creation in tests, to show what happens when the system refuses it.
  void setThreadStarterForTesting(std::function<std::thread(std::function<void()>)> starter);

 private:
  void work();
  static void runGuarded(const std::function<void()>& job);

  const size_t maxThreads_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable jobReady_;
  std::condition_variable spaceFree_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::function<std::thread(std::function<void()>)> starter_;  // guarded by mu_
};

}  // namespace kavrino::base
